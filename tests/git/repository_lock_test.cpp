/*
 * Checks that work on one Git repository is serialized by a single lock, whichever of its folders
 * a caller starts from. A folder is resolved to a lock handle, the handle yields a guard, and
 * dropping the guard frees the lock. The fixture tests share the process-wide registry, so they
 * compare its entry count before and after, while the registry test builds its own and can expect
 * exact counts. The last test hands a guard to a thread pool job and follows it until the job
 * ends.
 */
#include "git/git_workspace/repository_lock.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "git/project_git/git_read.hpp"
#include "git_fixture.hpp"
#include "support/async_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tavrin_vazi_lib::git_workspace;
using tavrin_test::run_task;

// Runs the asynchronous lookup to its result. This only finds the lock and does not take it, so
// resolving succeeds even while another guard is held.
std::expected<RepositoryLock, std::string> resolve(const std::filesystem::path& folder)
{
    return run_task(lock_repository(folder.string()));
}

class RepositoryLocks : public tavrin_test::GitFixture {
protected:
    void SetUp() override
    {
        GitFixture::SetUp();
        // The commit is needed because adding a linked worktree checks out an existing commit. The
        // base SetUp must run first, since it provides the repository.
        shell(with_path("git -C '{}' commit -q --allow-empty -m first", repository()));
        std::filesystem::create_directories(repository() / "sub" / "deeper");
    }
    // The folder around the repository, where tests can create neighbours that do not belong to
    // it.
    std::filesystem::path root() const { return repository().parent_path(); }
};

TEST_F(RepositoryLocks, every_folder_of_one_repository_shares_its_lock)
{
    // A linked worktree has its own working folder but shares the common Git directory, so it must
    // get the same lock.
    shell(with_path("git -C '{}' worktree add -q ../linked -b side", repository()));
    std::filesystem::create_directory_symlink(repository(), root() / "through-link");
    std::filesystem::create_directories(root() / "other");
    shell(with_path("git init -q '{}'", root() / "other"));

    auto first = resolve(repository());
    ASSERT_TRUE(first.has_value()) << first.error();
    auto held = first->try_lock();
    ASSERT_TRUE(held);

    for (const auto& folder : { repository(), root() / "linked", root() / "through-link", repository() / "sub" / "deeper" }) {
        auto same = resolve(folder);
        ASSERT_TRUE(same.has_value()) << folder << ": " << same.error();
        // The lock is not re-entrant: it is refused even to the test that already holds it.
        EXPECT_FALSE(same->try_lock()) << folder;
        auto timed = run_task(same->try_lock_for(10ms));
        EXPECT_FALSE(timed) << folder;
    }
    auto other = resolve(root() / "other");
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_TRUE(other->try_lock()) << "another repository has a lock of its own";

    // The guard held here was the only reason for the refusals above, so the linked worktree can
    // take the lock once it is gone.
    held.reset();
    auto linked = resolve(root() / "linked");
    ASSERT_TRUE(linked.has_value());
    EXPECT_TRUE(linked->try_lock()) << "released by dropping the guard";
}

TEST_F(RepositoryLocks, a_folder_outside_any_repository_is_refused_and_adds_no_entry)
{
    auto plain = root() / "plain";
    std::filesystem::create_directories(plain);
    // Other tests may have left entries in the shared registry, so only the difference counts.
    auto before = REPOSITORY_LOCKS().entries();

    auto answer = resolve(plain);
    ASSERT_FALSE(answer.has_value());
    auto git_says = tavrin_vazi_lib::project_git::git_common_dir(plain);
    ASSERT_FALSE(git_says.has_value());
    EXPECT_EQ(answer.error(), git_says.error());
    EXPECT_FALSE(answer.error().empty());

    auto missing = resolve(root() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Could not open the project folder: ")) << missing.error();

    EXPECT_EQ(REPOSITORY_LOCKS().entries(), before);
}

TEST(RepositoryLockRegistry, a_miss_sweeps_dead_entries_and_a_hit_keeps_them)
{
    RepositoryLockRegistry registry;
    std::optional<RepositoryLockGuard> held;
    {
        auto a = registry.lock_for_key("/repos/a/.git");
        ASSERT_TRUE(a.has_value());
        held = a->try_lock();
        ASSERT_TRUE(held);
    }
    // This key is new, so the lookup sweeps. The entry of "a" survives although its handle is
    // gone, because the guard still keeps the lock alive.
    auto b = registry.lock_for_key("/repos/b/.git");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(registry.entries(), 2u);

    // The guard alone keeps the lock alive; keys are compared component by component.
    auto a_again = registry.lock_for_key("/repos//a/.git/");
    ASSERT_TRUE(a_again.has_value());
    EXPECT_FALSE(a_again->try_lock());
    EXPECT_EQ(registry.entries(), 2u);

    // Overwriting this handle drops its hold on the lock of "a", so the guard reset on the next
    // line is the last owner to go and the entry becomes dead.
    a_again.value() = *b;
    held.reset();
    // A hit leaves the dead entry of "a" in place ...
    ASSERT_TRUE(registry.lock_for_key("/repos/b/.git").has_value());
    EXPECT_EQ(registry.entries(), 2u);
    // ... a miss on any key sweeps it out.
    auto c = registry.lock_for_key("/repos/c/.git");
    ASSERT_TRUE(c.has_value());
    // Still two entries: "a" was swept out and "c" was added, while b's handle kept its own entry.
    EXPECT_EQ(registry.entries(), 2u);

    auto fresh = registry.lock_for_key("/repos/a/.git");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->try_lock()) << "a later call gets a fresh, free lock";
    EXPECT_EQ(registry.entries(), 3u);
}

TEST_F(RepositoryLocks, a_guard_moved_into_a_job_keeps_the_lock_until_the_job_ends)
{
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    std::promise<void> started;
    {
        // The command: resolves, acquires, hands the guard to its blocking job and stops
        // waiting; every handle of its own is gone when this scope ends.
        auto lock = resolve(repository());
        ASSERT_TRUE(lock.has_value()) << lock.error();
        auto guard = run_task(lock->lock());
        // The guard moves into the job, so leaving the scope does not release it. The job uses
        // started by reference, which is valid because the test waits for that signal before going
        // on.
        asio::post(tavrin_vazi_lib::AsyncRuntime::shared().blocking_pool(),
            [guard = std::move(guard), finished, &started]() mutable {
                started.set_value();
                finished.wait();
            });
    }
    started.get_future().wait();

    auto second = resolve(repository() / "sub");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->try_lock()) << "the job still holds the lock";

    // The job may end only after the refusal above has been checked. If an assertion returns
    // earlier, destroying the promise also wakes the job, so the pool thread is not left waiting.
    finish.set_value();
    // The guard is released some time after the signal, when the job is destroyed, so a plain
    // try_lock could come too early. The 60 seconds are only an upper bound.
    auto after = run_task(second->try_lock_for(60s));
    EXPECT_TRUE(after) << "the lock comes free when the job ends";
}

}
