// The Git tab's push and pull and a leased publication, through the fake ssh to a bare origin
// on disk, beside the plain Git commands that do the same work: push of one commit beside
// "git push" and "update-ref"; pull of 100 commits beside "git fetch", "update-ref" and
// "merge --ff-only"; a publication beside "ls-remote", "push --force-with-lease" and
// "update-ref". Prints wall times (medians) and the Git processes each one starts.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/git_publish/publish_commit.hpp"
#include "git/git_workspace/remote_sync.hpp"
#include "git/project_git/git_read.hpp"

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

// Both the plain commands and the sync calls get this address. Its path, acme/widget.git, is also
// where the bare origin lies under the scratch folder, and the fake ssh is given that folder as an
// argument.
constexpr const char* url = "git@github.com:acme/widget.git";

// Runs Git through the project's own git_stdout and hands the error text of a failed run to fail.
// Callers paste the result straight into refspecs and update-ref arguments, so they rely on
// getting an id without a line end.
std::string git(const fs::path& folder, const std::vector<std::string>& arguments)
{
    auto out = project_git::git_stdout(folder, arguments);
    if (!out)
        fail("git " + arguments.front() + ": " + out.error());
    return *out;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: remote_bench SCRATCH_FOLDER FAKE_SSH [ROUNDS]\n");
        return 2;
    }
    fs::path scratch = argv[1];
    std::string fake_ssh = argv[2];
    int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
    // Deletes the whole folder named on the command line, so it must hold nothing worth keeping.
    // This has to come before git_home, whose folder lies inside it.
    fs::remove_all(scratch);
    git_home(scratch / "home");
    git_identity("bench@example.invalid");
    auto work = scratch / "work";
    auto origin = scratch / "acme" / "widget.git";
    auto other = scratch / "other";
    shell("git init -q --bare -b main '" + origin.string() + "'");
    shell("git init -q -b main '" + work.string() + "'");
    std::string in_work = "cd '" + work.string() + "' && ";
    // Git runs core.sshCommand through a shell, so the scratch folder becomes the fake ssh's first
    // argument, ahead of the host; the simple variant keeps Git from adding ssh options of its
    // own. The push with -u creates refs/remotes/origin/main, which the first floor push reads as
    // its old value.
    shell(in_work + "git config remote.origin.url " + url
        + " && git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*' && git config core.sshCommand '"
        + fake_ssh + " " + scratch.string() + "' && git config ssh.variant simple"
        + " && echo a > a && git add a && git commit -q -m first && git push -q -u origin main");
    // The second writer clones by path, without the fake ssh, and only after the first push, so
    // that main already exists in the origin.
    shell("git clone -q '" + origin.string() + "' '" + other.string() + "'");
    auto remote_repository = std::string("acme/widget");

    // Push of one commit.
    std::vector<double> floor_push;
    std::vector<double> our_push;
    // An empty commit is enough to give a push something to send. Without a new one before each
    // run, the second side of a round would find main up to date.
    auto new_commit = [&] { shell(in_work + "git commit -q --allow-empty -m next"); };
    auto floor_push_once = [&] {
        auto head = git(work, { "rev-parse", "HEAD" });
        auto old = git(work, { "rev-parse", "refs/remotes/origin/main" });
        git(work, { "push", "--porcelain", "--no-follow-tags", "--", url, head + ":refs/heads/main" });
        // A push to a URL instead of a named remote leaves the tracking ref where it was, so it is
        // moved here. Giving the old value makes update-ref fail if the ref is not where it was
        // read.
        git(work, { "update-ref", "--no-deref", "refs/remotes/origin/main", head, old });
    };
    auto our_push_once = [&] {
        auto head = git(work, { "rev-parse", "HEAD" });
        if (!git_workspace::push_sync(work, head, "main", url, remote_repository))
            fail("push_sync");
    };
    // The commits are made outside the timed calls. Each side pushes on top of what the other just
    // pushed, so 10 rounds send 20 commits in a single line.
    for (int round = 0; round < rounds; ++round) {
        new_commit();
        floor_push.push_back(elapsed_ms(floor_push_once));
        new_commit();
        our_push.push_back(elapsed_ms(our_push_once));
    }
    new_commit();
    // Processes are counted in an extra run of each side, so the counting does not touch the
    // timings; that run needs its own new commit too.
    auto floor_push_processes = git_starts(scratch, floor_push_once);
    new_commit();
    auto our_push_processes = git_starts(scratch, our_push_once);
    report_processes(20, "git_workspace_push", "push + update-ref", median(floor_push), floor_push_processes, median(our_push),
        our_push_processes, 1.3);

    // Pull of 100 commits: the other writer pushes them once; each round moves the checkout
    // and its tracking ref back to the base first.
    auto base = git(work, { "rev-parse", "HEAD" });
    // The other clone first pulls up to base, so its 100 commits sit directly on it: its push
    // needs no force, and the checkout can fast-forward to them.
    shell("cd '" + other.string() + "' && git pull -q --ff-only origin main && for i in $(seq 100); do git commit -q "
          "--allow-empty -m \"theirs $i\"; done && git push -q origin HEAD:main");
    // Only the checkout and the refs go back; objects already fetched stay in the repository.
    // Skipping this would make the floor's update-ref fail, since it expects the tracking ref at
    // base.
    auto rewind = [&] {
        shell(in_work + "git reset -q --hard " + base + " && git update-ref refs/remotes/origin/main " + base);
    };
    auto floor_pull_once = [&] {
        // Fetches into a ref of its own and leaves FETCH_HEAD alone. That ref is deleted at the
        // end of the run, or the next fetch would find it already at the remote's tip.
        git(work, { "fetch", "--no-tags", "--no-write-fetch-head", "--", url, "refs/heads/main:refs/bench/fetched" });
        auto fetched = git(work, { "rev-parse", "--verify", "refs/bench/fetched^{commit}" });
        git(work, { "update-ref", "--no-deref", "refs/remotes/origin/main", fetched, base });
        git(work, { "merge", "--ff-only", "--no-overwrite-ignore", fetched });
        git(work, { "update-ref", "-d", "refs/bench/fetched" });
    };
    auto our_pull_once = [&] {
        if (!git_workspace::pull_sync(work, base, "main", url, remote_repository))
            fail("pull_sync");
    };
    std::vector<double> floor_pull;
    std::vector<double> our_pull;
    for (int round = 0; round < rounds; ++round) {
        rewind();
        floor_pull.push_back(elapsed_ms(floor_pull_once));
        rewind();
        our_pull.push_back(elapsed_ms(our_pull_once));
    }
    rewind();
    auto floor_pull_processes = git_starts(scratch, floor_pull_once);
    rewind();
    auto our_pull_processes = git_starts(scratch, our_pull_once);
    report_processes(20, "git_workspace_pull", "fetch + update-ref + merge", median(floor_pull), floor_pull_processes,
        median(our_pull), our_pull_processes, 1.3);

    // A leased publication of one new commit, each side after the last one published.
    auto taken = git_publish::snapshot_sync(work.string());
    if (!taken)
        fail("snapshot: " + taken.error());
    // No rewind follows the last pull, so HEAD stands at the remote's main, the value the first
    // lease has to name.
    auto published = git(work, { "rev-parse", "HEAD" });
    auto floor_publish_once = [&] {
        auto head = git(work, { "rev-parse", "HEAD" });
        git(work, { "ls-remote", "--heads", "--", url, "refs/heads/main" });
        // The lease names its expected commit outright, so the push is refused unless the remote's
        // main is still at published; the tracking ref plays no part in that check.
        git(work, { "push", "--porcelain", "--no-follow-tags", "--force-with-lease=refs/heads/main:" + published, "--",
                      url, head + ":refs/heads/main" });
        git(work, { "update-ref", "--no-deref", "refs/remotes/origin/main", head, published });
        // Both sides share published, so each must advance it. If the floor moves main from A to
        // B, the next run of ours leases against B and leaves C for the floor.
        published = head;
    };
    auto our_publish_once = [&] {
        auto head = git(work, { "rev-parse", "HEAD" });
        git_publish::PublicationRequest request { taken->binding, "main", head, "main", published };
        auto answer = git_publish::publish_sync(work, request, published);
        if (!answer)
            fail("publish_sync: " + answer.error());
        published = head;
    };
    std::vector<double> floor_publish;
    std::vector<double> our_publish;
    for (int round = 0; round < rounds; ++round) {
        new_commit();
        floor_publish.push_back(elapsed_ms(floor_publish_once));
        new_commit();
        our_publish.push_back(elapsed_ms(our_publish_once));
    }
    new_commit();
    auto floor_publish_processes = git_starts(scratch, floor_publish_once);
    new_commit();
    auto our_publish_processes = git_starts(scratch, our_publish_once);
    report_processes(20, "git_publish_commit", "ls-remote + leased push + update-ref", median(floor_publish), floor_publish_processes,
        median(our_publish), our_publish_processes, 2.0);
    return 0;
}
