// Workspace Git information and initialisation, as the page calls them, against real Git.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/project_git/git_identity.hpp"
#include "git/project_git/git_read.hpp"
#include "git_fixture.hpp"
#include "support/services_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavrin_test::GitFixture;

/// The command's answer as ordered JSON, or its sentence as a string.
ordered_json call(const char* name, const std::string& cwd)
{
    // A refusal becomes a JSON string and an answer a JSON object, so tests can tell them apart
    // with is_object.
    auto result = tavrin_test::run_command(name, { { "cwd", cwd } });
    if (!result)
        return ordered_json(result.error());
    // Parsed into ordered JSON to keep the order of the keys as the command wrote them; the dump
    // comparisons below depend on it.
    return ordered_json::parse(std::get<tavrin_vazi_lib::JsonText>(*result).text);
}

std::string git_out(const fs::path& folder, const std::string& arguments)
{
    // Arguments are split at spaces and passed without a shell. Quotes have no effect, a "|" is an
    // ordinary character, and an argument that contains a space cannot be written.
    std::vector<std::string> split;
    std::string word;
    // The added space closes the last word. Runs of spaces give no empty arguments.
    for (char c : arguments + " ") {
        if (c == ' ') {
            if (!word.empty())
                split.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    auto out = tavrin_vazi_lib::project_git::git_stdout(folder, split);
    // A failed read comes back as visible text, so a comparison with a real id or branch fails and
    // shows the reason.
    return out ? *out : "error: " + out.error();
}

class WorkspaceGitTest : public GitFixture {
protected:
    void commit_file(const std::string& name)
    {
        tavrin_test::write_file(repository() / name, "content of " + name + "\n");
        // Stages everything in the repository, so files written earlier and not yet committed go
        // into this commit too.
        shell(with_path("cd '{}' && git add -A && git commit -q -m change", repository()));
    }
    // The name holds a space on purpose. Only the path is returned; a test that needs the folder
    // creates it.
    fs::path outside() const { return home() / "plain folder"; }
};

ordered_json record(bool repo, bool root, bool commit, ordered_json branch, ordered_json head, ordered_json error)
{
    // The keys are added in the order the command writes them. Tests compare the dumped text, so a
    // changed order, or a missing key in place of a null, fails.
    ordered_json json;
    json["isRepo"] = repo;
    json["isRoot"] = root;
    json["hasCommit"] = commit;
    json["branch"] = branch;
    json["head"] = head;
    json["error"] = error;
    return json;
}

TEST_F(WorkspaceGitTest, info_describes_each_kind_of_folder)
{
    commit_file("a.txt");
    auto head = git_out(repository(), "rev-parse HEAD");
    fs::create_directories(repository() / "sub");
    fs::create_directories(outside());
    tavrin_test::write_file(home() / "file.txt", "x");
    // A link to the root must be described as the root itself, so the comparison of folder and
    // root has to look through links.
    fs::create_directory_symlink(repository(), home() / "link");

    struct Case {
        std::string cwd;
        ordered_json expected;
    };
    // A plain folder is a normal answer with a null error, while a folder that cannot be used
    // gives the same record with a sentence in "error". The NUL is added as a one-character string
    // because a literal read as a C string would end there.
    Case cases[] = {
        { repository().string(), record(true, true, true, "main", head, nullptr) },
        { (home() / "link").string(), record(true, true, true, "main", head, nullptr) },
        { (repository() / "sub").string(), record(true, false, true, "main", head, nullptr) },
        { outside().string(), record(false, false, false, nullptr, nullptr, nullptr) },
        { (home() / "missing").string(),
            record(false, false, false, nullptr, nullptr, "Could not open the project folder: No such file or directory") },
        { (home() / "file.txt").string(), record(false, false, false, nullptr, nullptr, "The selected path is not a folder") },
        { repository().string() + std::string(1, '\0') + "x",
            record(false, false, false, nullptr, nullptr,
                "Could not open the project folder: file name contained an unexpected NUL byte") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("workspace_git_info", c.cwd).dump(), c.expected.dump()) << c.cwd;
}

TEST_F(WorkspaceGitTest, info_of_unborn_and_detached_heads)
{
    // Before the first commit HEAD already names a branch, so "branch" is set while "head" is
    // null. The detached case below is the reverse.
    EXPECT_EQ(call("workspace_git_info", repository().string()).dump(),
        record(true, true, false, "main", nullptr, nullptr).dump());

    commit_file("a.txt");
    auto head = git_out(repository(), "rev-parse HEAD");
    shell(with_path("cd '{}' && git checkout -q --detach", repository()));
    EXPECT_EQ(call("workspace_git_info", repository().string()).dump(),
        record(true, true, true, nullptr, head, nullptr).dump());
}

TEST_F(WorkspaceGitTest, info_names_branches_and_folders_as_git_does)
{
    // A file named HEAD and one named "--", and a tag with the branch's name: the branch is
    // then shortened as "symbolic-ref --short" shortens it.
    commit_file("HEAD");
    // Some Git commands take a bare HEAD as either a revision or a file, and "--" as the end of
    // the options. Files with these names show whether the probes leave room for that.
    commit_file("--");
    auto head = git_out(repository(), "rev-parse HEAD");
    EXPECT_EQ(call("workspace_git_info", repository().string()).dump(),
        record(true, true, true, "main", head, nullptr).dump());
    // With a tag of the same name, "main" alone is ambiguous, so Git's short form becomes
    // "heads/main".
    shell(with_path("cd '{}' && git tag main", repository()));
    auto short_name = git_out(repository(), "symbolic-ref --short HEAD");
    EXPECT_EQ(short_name, "heads/main");
    EXPECT_EQ(call("workspace_git_info", repository().string()).dump(),
        record(true, true, true, short_name, head, nullptr).dump());

    // A repository whose folder name holds a line break, and a branch with slashes.
    auto odd = home() / "two\nlines";
    // A path that Git prints for this folder spans two lines, so a reader that stops at the first
    // line break would compare the wrong root. The root and its subfolder are both asked, to cover
    // either answer.
    fs::create_directories(odd);
    shell(with_path("cd '{}' && git init -q -b feature/odd && echo x > x.txt && git add -A && git commit -q -m one", odd));
    auto odd_head = git_out(odd, "rev-parse HEAD");
    EXPECT_EQ(call("workspace_git_info", odd.string()).dump(), record(true, true, true, "feature/odd", odd_head, nullptr).dump());
    fs::create_directories(odd / "sub");
    EXPECT_EQ(call("workspace_git_info", (odd / "sub").string()).dump(), record(true, false, true, "feature/odd", odd_head, nullptr).dump());
}

TEST_F(WorkspaceGitTest, info_passes_a_failing_read_on)
{
    // This fake exits with 128 and prints nothing, which is read as "no repository here": all
    // flags false and no error.
    use_fake_git("exit-128-silent");
    // Git's answer "no repository" is an answer; a probe that fails is the command's error.
    EXPECT_EQ(call("workspace_git_info", repository().string()).dump(),
        record(false, false, false, nullptr, nullptr, nullptr).dump());
    env().set("FAKE_GIT_MODE", "stdout-bytes");
    // One byte over 2 MiB: 2 * 1,048,576 + 1 = 2,097,153.
    env().set("FAKE_GIT_BYTES", std::to_string(2 * 1024 * 1024 + 1));
    // The whole answer is now a sentence and not a record with an error in it. A caller must not
    // take an unknown state for a folder without a repository.
    EXPECT_EQ(call("workspace_git_info", repository().string()),
        "Git read output exceeded its byte limit; repository state is unknown");
}

TEST_F(WorkspaceGitTest, initialize_makes_an_empty_folder_ready_for_worktrees)
{
    // The snapshot carries the application's own identity, whatever the user's is.
    for (const char* name : { "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL" })
        env().unset(name);
    fs::create_directories(outside());
    auto answer = call("workspace_git_initialize", outside().string());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["initialized"], true);
    // A commit is made even with no files to put in it, because a worktree needs a commit to start
    // from.
    EXPECT_EQ(answer["createdCommit"], true);
    EXPECT_EQ(answer["trackedFiles"], 0);
    EXPECT_EQ(answer["info"]["isRoot"], true);
    EXPECT_EQ(answer["info"]["hasCommit"], true);
    // Ordered JSON keeps the written order, so this fixes "info" as the first key.
    EXPECT_EQ(answer.begin().key(), "info");
    // The fields are joined with "|" because git_out would split the format at a space. They are
    // author name, author email, committer email and subject.
    EXPECT_EQ(git_out(outside(), "log -1 --format=%an|%ae|%ce|%s"),
        std::string("Tavrin Zedi|") + tavrin_vazi_lib::project_git::application_commit_email + "|"
            + tavrin_vazi_lib::project_git::application_commit_email + "|Initial project snapshot");

    // Afterwards the information shows a root with a commit.
    auto info = call("workspace_git_info", outside().string());
    EXPECT_EQ(info["isRoot"], true);
    EXPECT_EQ(info["head"], answer["info"]["head"]);
}

TEST_F(WorkspaceGitTest, initialize_commits_what_is_there_and_leaves_a_ready_repository_alone)
{
    tavrin_test::write_file(repository() / "one.txt", "1");
    tavrin_test::write_file(repository() / "dir" / "two.txt", "2");
    auto first = call("workspace_git_initialize", repository().string());
    ASSERT_TRUE(first.is_object()) << first;
    // The fixture's repository already exists but has no commit, so only the second of the two
    // steps is done.
    EXPECT_EQ(first["initialized"], false);
    EXPECT_EQ(first["createdCommit"], true);
    EXPECT_EQ(first["trackedFiles"], 2);

    auto head = git_out(repository(), "rev-parse HEAD");
    tavrin_test::write_file(repository() / "three.txt", "3");
    // With a commit in place the command changes nothing: the new file is neither staged nor
    // counted, and HEAD stays where it was.
    auto again = call("workspace_git_initialize", repository().string());
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["initialized"], false);
    EXPECT_EQ(again["createdCommit"], false);
    EXPECT_EQ(again["trackedFiles"], 2);
    EXPECT_EQ(git_out(repository(), "rev-parse HEAD"), head);
    EXPECT_EQ(git_out(repository(), "status --porcelain"), "?? three.txt");
}

TEST_F(WorkspaceGitTest, initialize_refusals)
{
    commit_file("a.txt");
    fs::create_directories(repository() / "sub");
    tavrin_test::write_file(home() / "file.txt", "x");
    struct Case {
        std::string cwd;
        std::string sentence;
    };
    // The missing folder gets the same sentence as in workspace_git_info, but as the command's
    // error here and not inside a record. A plain file has a sentence of its own.
    Case cases[] = {
        { (repository() / "sub").string(),
            "This project is inside another Git repository. Open that repository's root folder to use isolated "
            "worktrees." },
        { (home() / "missing").string(), "Could not open the project folder: No such file or directory" },
        { (home() / "file.txt").string(), "Git can only be initialized inside a project folder" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("workspace_git_initialize", c.cwd), c.sentence) << c.cwd;
    // The refusal has to come before any initialisation, or a nested repository would be left
    // behind.
    EXPECT_FALSE(fs::exists(repository() / "sub" / ".git"));
}

TEST_F(WorkspaceGitTest, initialize_refuses_folders_that_hold_far_more_than_a_project)
{
    auto above = home().parent_path();
    struct Case {
        fs::path cwd;
        std::string sentence;
    };
    // The three cases are the root folder, the home folder and a folder above it. The first is the
    // machine's real root, so if that refusal were lost, this test would try to initialise Git
    // there.
    Case cases[] = {
        { "/", "Git will not be initialized in the file system's root folder (/): it would take in every file on "
               "this computer. Open a project folder instead." },
        { home(), "Git will not be initialized in your home folder (" + home().string()
                + "): it would take in all your files. Open a project folder instead." },
        { above, "Git will not be initialized in " + above.string()
                + ": it contains your home folder and would take in all your files. Open a project folder instead." },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("workspace_git_initialize", c.cwd.string()), c.sentence) << c.cwd;
        // This takes for granted that none of the three folders held a .git before the test.
        EXPECT_FALSE(fs::exists(c.cwd / ".git")) << c.cwd;
    }
    // A folder in the home folder is a project like any other.
    fs::create_directories(home() / "project");
    auto initialized = call("workspace_git_initialize", (home() / "project").string());
    EXPECT_TRUE(initialized.is_object()) << initialized;
}

TEST_F(WorkspaceGitTest, initialize_reports_a_refused_commit_and_continues_next_time)
{
    // A hook that refuses the commit leaves the files staged; once it is gone the same
    // command finishes the job.
    tavrin_test::write_file(repository() / "one.txt", "1");
    auto hook = repository() / ".git" / "hooks" / "pre-commit";
    tavrin_test::write_file(hook, "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
    // Git skips a hook that is not executable, and the commit would then succeed.
    fs::permissions(hook, fs::perms::owner_all);
    // What the hook wrote to its error output is appended to the sentence, without its line break.
    EXPECT_EQ(call("workspace_git_initialize", repository().string()),
        "Git was initialized, but the initial project snapshot could not be created: hook says no");
    EXPECT_EQ(git_out(repository(), "diff --cached --name-only"), "one.txt");

    fs::remove(hook);
    // The repository exists and has no commit, so the second call goes straight to the snapshot
    // and commits the file that is still staged.
    auto answer = call("workspace_git_initialize", repository().string());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["createdCommit"], true);
    EXPECT_EQ(answer["trackedFiles"], 1);
}

TEST_F(WorkspaceGitTest, commands_refuse_missing_arguments)
{
    auto result = tavrin_test::run_command("workspace_git_info", nlohmann::json::object());
    ASSERT_FALSE(result);
    // The whole sentence is compared, with both the command and the missing key named in it.
    EXPECT_EQ(result.error(), "invalid args `cwd` for command `workspace_git_info`: command workspace_git_info missing required key cwd");
}

}
