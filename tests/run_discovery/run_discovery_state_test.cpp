#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/process_tree.hpp"
#include "run_discovery/discovery_workspace.hpp"
#include "run_discovery/run_discovery_state.hpp"
#include "run_discovery/shutdown.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib::run_discovery;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The registry's clock, moved by the tests.
RunDiscoveryState::Clock::time_point fake_now = RunDiscoveryState::Clock::time_point(1000s);
RunDiscoveryState::Clock::time_point read_fake_now() { return fake_now; }

std::shared_ptr<RunDiscoveryState> make_state()
{
    fake_now = RunDiscoveryState::Clock::time_point(1000s);
    return std::make_shared<RunDiscoveryState>(120s, &read_fake_now);
}

// A workspace held so a test can drop it at a chosen moment.
std::optional<DiscoveryWorkspace> made(std::shared_ptr<ActiveDiscovery> entry)
{
    auto workspace = DiscoveryWorkspace::create(std::move(entry));
    EXPECT_TRUE(workspace) << (workspace ? "" : workspace.error());
    if (!workspace)
        return std::nullopt;
    return std::optional<DiscoveryWorkspace>(std::move(*workspace));
}

std::string error_of(const auto& result)
{
    return result ? std::string("(accepted)") : result.error();
}

}

TEST(HelperTokens, each_rule_refuses_with_the_label)
{
    struct Case {
        std::string value;
        bool valid;
    };
    const Case cases[] = {
        { "abc", true },
        { "  padded\t", true },
        { std::string(128, 'x'), true },
        { " " + std::string(128, 'x') + " ", true }, // measured after trimming
        { std::string(129, 'x'), false },
        { "", false },
        { " \u3000 ", false }, // ideographic space is white space too
        { "-flag", false },
        { " -flag", false },
        { "a-b", true },
        { "tab\tinside", false },
        { "del\x7f", false },
        { "c1\u0085x", false }, // next line, U+0085
        { "caf\u00e9", true },
    };
    for (const auto& c : cases) {
        auto result = validate_token(c.value, "The discovery request identity", 128);
        EXPECT_EQ(result.has_value(), c.valid) << '"' << c.value << '"';
        if (!result) {
            EXPECT_EQ(result.error(), "The discovery request identity is invalid.");
        }
    }
}

TEST(HelperOptions, are_normalised_then_checked_in_order)
{
    tavrin_test::TempDir project;
    auto valid = [&] {
        return RunDiscoveryOptions { " req-1 ", " " + project.path().string() + " ", " OpenAI ", " gpt-x ", " High ", std::nullopt };
    };
    auto options = valid();
    auto folder = validate_options(options);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, project.path());
    EXPECT_EQ(options.request_id, "req-1");
    EXPECT_EQ(options.provider, "openai");
    EXPECT_EQ(options.model, "gpt-x");
    EXPECT_EQ(options.effort, "high");

    struct Case {
        const char* name;
        void (*spoil)(RunDiscoveryOptions&);
        const char* sentence;
    };
    const Case cases[] = {
        { "id first", [](RunDiscoveryOptions& o) { o.request_id = "-x"; o.model = ""; o.provider = "x"; }, "The discovery request identity is invalid." },
        { "model before effort", [](RunDiscoveryOptions& o) { o.model = ""; o.effort = ""; }, "The model identity is invalid." },
        { "effort", [](RunDiscoveryOptions& o) { o.effort = std::string(65, 'e'); }, "The reasoning effort is invalid." },
        { "provider", [](RunDiscoveryOptions& o) { o.provider = "gemini"; o.cwd = "/nowhere"; }, "Run command discovery does not support this provider." },
        { "LM Studio without URL", [](RunDiscoveryOptions& o) { o.provider = "LMStudio"; o.lm_studio_base_url = "  "; }, "Enter the LM Studio server URL before discovering a run command." },
        { "missing folder", [](RunDiscoveryOptions& o) { o.cwd = "/nowhere/at/all"; }, "Choose a valid project folder before discovering its run command." },
        { "a file is no folder", [](RunDiscoveryOptions& o) { o.cwd = "/etc/hostname"; }, "Choose a valid project folder before discovering its run command." },
    };
    for (const auto& c : cases) {
        auto spoilt = valid();
        c.spoil(spoilt);
        EXPECT_EQ(error_of(validate_options(spoilt)), c.sentence) << c.name;
    }
    auto lmstudio = valid();
    lmstudio.provider = "lmstudio";
    lmstudio.lm_studio_base_url = "http://127.0.0.1:1234";
    EXPECT_TRUE(validate_options(lmstudio));
}

TEST(HelperRegistry, holds_two_requests_one_per_id_and_frees_a_place_at_release)
{
    auto state = make_state();
    auto first = state->reserve("a");
    ASSERT_TRUE(first);
    EXPECT_EQ(error_of(state->reserve("a")), "A run command discovery with this request identity is already active.");
    {
        auto second = state->reserve("b");
        ASSERT_TRUE(second);
        EXPECT_EQ(error_of(state->reserve("c")), "Two run command discoveries are already active. Stop one before starting another.");
    }
    EXPECT_EQ(state->active_count(), 1u);
    auto third = state->reserve("c");
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->entry()->released.load() == false);
}

TEST(HelperRegistry, an_unconfirmed_stop_keeps_the_place_until_released)
{
    auto state = make_state();
    std::shared_ptr<ActiveDiscovery> entry;
    {
        auto reservation = state->reserve("a");
        ASSERT_TRUE(reservation);
        entry = reservation->entry();
        entry->retirement_pending.store(true);
    }
    EXPECT_EQ(state->active_count(), 1u);
    EXPECT_FALSE(entry->released.load());
    auto second = state->reserve("b");
    ASSERT_TRUE(second);
    EXPECT_EQ(error_of(state->reserve("c")), "Two run command discoveries are already active. Stop one before starting another.");
    state->release("a", entry);
    EXPECT_TRUE(entry->released.load());
    EXPECT_EQ(state->active_count(), 1u);
}

TEST(HelperRegistry, a_release_of_an_older_entry_leaves_a_newer_one_of_the_same_id)
{
    auto state = make_state();
    auto old_entry = std::make_shared<ActiveDiscovery>();
    auto reservation = state->reserve("a");
    ASSERT_TRUE(reservation);
    state->release("a", old_entry);
    EXPECT_EQ(state->active_count(), 1u);
    EXPECT_TRUE(old_entry->released.load());
}

TEST(HelperRegistry, a_cancel_before_the_start_refuses_it_once)
{
    auto state = make_state();
    EXPECT_EQ(state->cancel_or_tombstone("a"), nullptr);
    EXPECT_EQ(error_of(state->reserve("a")), "Run command discovery was cancelled.");
    auto again = state->reserve("a");
    EXPECT_TRUE(again);
}

TEST(HelperRegistry, a_cancel_of_a_running_request_marks_it_and_leaves_no_tombstone)
{
    auto state = make_state();
    auto reservation = state->reserve("a");
    ASSERT_TRUE(reservation);
    auto entry = state->cancel_or_tombstone("a");
    ASSERT_EQ(entry, reservation->entry());
    EXPECT_TRUE(entry->cancelled.load());
    // The signal given before anyone waits is kept for the waiter.
    EXPECT_TRUE(entry->cancel.try_take());
    EXPECT_FALSE(entry->cancel.try_take());
    EXPECT_EQ(state->tombstone_count(), 0u);
}

TEST(HelperRegistry, tombstones_live_120_seconds_and_at_most_256_remain)
{
    auto state = make_state();
    state->cancel_or_tombstone("old");
    fake_now += 120s;
    state->cancel_or_tombstone("other");
    EXPECT_EQ(state->tombstone_count(), 2u) << "exactly 120 s old is kept";
    fake_now += 1ns;
    EXPECT_TRUE(state->reserve("fresh"));
    EXPECT_EQ(state->tombstone_count(), 1u);
    EXPECT_TRUE(state->reserve("old")) << "pruned: no longer refused";

    auto many = make_state();
    for (int i = 0; i < 300; ++i) {
        many->cancel_or_tombstone("id-" + std::to_string(i));
        fake_now += 1ms;
    }
    EXPECT_EQ(many->tombstone_count(), 256u);
    EXPECT_TRUE(many->reserve("id-43")) << "among the oldest, pushed out";
    EXPECT_EQ(error_of(many->reserve("id-44")), "Run command discovery was cancelled.");
}

class HelperWorkspaceTest : public ::testing::Test {
protected:
    tavrin_test::TempDir m_temporary;
    tavrin_test::ScopedEnv m_env { "TMPDIR", m_temporary.path().c_str() };
};

TEST_F(HelperWorkspaceTest, only_named_folders_directly_in_the_temporary_folder_are_workspaces)
{
    auto tmp = m_temporary.path();
    const std::pair<fs::path, bool> cases[] = {
        { tmp / "tavrin-run-discovery-1234", true },
        { tmp / "tavrin-run-discovery-", true },
        { fs::path(tmp.string() + "/") / "tavrin-run-discovery-x", true },
        { tmp / "tavrin-run-discovery", false },
        { tmp / "other", false },
        { tmp / "sub" / "tavrin-run-discovery-x", false },
        { tmp / "sub" / ".." / "tavrin-run-discovery-x", false },
        { tmp / "tavrin-run-discovery-x" / "..", false },
        { "/tavrin-run-discovery-x", false },
        { "tavrin-run-discovery-x", false },
        { tmp / "tavrin-run-discovery-\xff", false },
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(is_discovery_workspace(path), expected) << path;
}

TEST_F(HelperWorkspaceTest, is_private_holds_the_run_schema_and_goes_after_the_request)
{
    auto entry = std::make_shared<ActiveDiscovery>();
    auto workspace = made(entry);
    ASSERT_TRUE(workspace);
    auto other = made(std::make_shared<ActiveDiscovery>());
    ASSERT_TRUE(other);
    EXPECT_NE(workspace->path(), other->path());
    EXPECT_EQ(workspace->path().parent_path(), m_temporary.path());
    EXPECT_EQ(workspace->path().filename().string().size(), 57u);
    EXPECT_TRUE(is_discovery_workspace(workspace->path()));
    EXPECT_EQ(fs::status(workspace->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    auto schema = workspace->path() / "result-schema.json";
    EXPECT_EQ(fs::status(schema).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(schema), 939u);

    ASSERT_TRUE(workspace->replace_schema(R"({"type":"object"})"));
    EXPECT_EQ(fs::file_size(schema), 17u);

    set_request_workspace(*entry, workspace->path());
    entry->completion = "earlier";
    auto path = workspace->path();
    EXPECT_TRUE(workspace->cleanup_after_request());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(request_completion_result(*entry), std::nullopt);
    std::lock_guard lock(entry->workspace_lock);
    EXPECT_EQ(entry->workspace, std::nullopt);
}

TEST_F(HelperWorkspaceTest, a_link_planted_in_the_folder_is_neither_written_through_nor_followed_by_the_deletion)
{
    tavrin_test::TempDir outside;
    std::ofstream(outside.path() / "precious.txt") << "keep";
    auto workspace = made(std::make_shared<ActiveDiscovery>());
    ASSERT_TRUE(workspace);
    auto schema = workspace->path() / "result-schema.json";
    fs::remove(schema);
    fs::create_symlink(outside.path() / "precious.txt", schema);
    EXPECT_FALSE(workspace->replace_schema("{}"));
    fs::create_directory_symlink(outside.path(), workspace->path() / "linked-folder");
    auto path = workspace->path();
    workspace.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    std::ifstream kept(outside.path() / "precious.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(HelperWorkspaceTest, an_unconfirmed_stop_keeps_the_folder_until_retirement)
{
    auto entry = std::make_shared<ActiveDiscovery>();
    auto workspace = made(entry);
    ASSERT_TRUE(workspace);
    auto path = workspace->path();
    set_request_workspace(*entry, path);
    entry->retirement_pending.store(true);
    const std::string sentence = "The provider process has not confirmed cutoff. Its temporary files and billing admission are retained; "
                                 "stop this helper again to retry cleanup.";
    EXPECT_EQ(error_of(workspace->cleanup_after_request()), sentence);
    EXPECT_EQ(request_completion_result(*entry), sentence);
    workspace.reset();
    EXPECT_TRUE(fs::exists(path));

    // Dropped without clean-up while the stop is unconfirmed: still kept; confirmed: deleted.
    auto dropped = made(entry);
    ASSERT_TRUE(dropped);
    auto dropped_path = dropped->path();
    dropped.reset();
    EXPECT_TRUE(fs::exists(dropped_path));
    entry->retirement_pending.store(false);
    auto failed_start = made(entry);
    ASSERT_TRUE(failed_start);
    auto failed_path = failed_start->path();
    failed_start.reset();
    EXPECT_FALSE(fs::exists(failed_path));
}

TEST_F(HelperWorkspaceTest, a_folder_already_deleted_is_cleaned_up_without_error)
{
    auto entry = std::make_shared<ActiveDiscovery>();
    auto workspace = made(entry);
    ASSERT_TRUE(workspace);
    set_request_workspace(*entry, workspace->path());
    fs::remove_all(workspace->path());
    EXPECT_TRUE(workspace->cleanup_after_request());
    std::lock_guard lock(entry->workspace_lock);
    EXPECT_EQ(entry->workspace, std::nullopt);
}

TEST_F(HelperWorkspaceTest, the_cursor_isolation_is_private_and_holds_the_configuration)
{
    auto workspace = made(std::make_shared<ActiveDiscovery>());
    ASSERT_TRUE(workspace);
    auto isolation = workspace->prepare_cursor_config({ { "authInfo", { { "email", "a@example.invalid" } } } });
    ASSERT_TRUE(isolation) << isolation.error();
    auto id = isolation->config.filename().string().substr(std::string("cursor-config-").size());
    EXPECT_EQ(isolation->data.filename().string(), "cursor-data-" + id);
    EXPECT_EQ(isolation->work.filename().string(), "cursor-workspace-" + id);
    for (const auto& folder : { isolation->config, isolation->data, isolation->work }) {
        EXPECT_EQ(folder.parent_path(), workspace->path());
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
    auto file = isolation->config / "cli-config.json";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"authInfo":{"email":"a@example.invalid"}})");
}

TEST_F(HelperWorkspaceTest, released_workspaces_are_deleted_at_the_next_reservation_but_no_other_path)
{
    auto state = make_state();
    auto stray = m_temporary.path() / "not-a-workspace";
    fs::create_directory(stray);
    fs::path kept;
    {
        auto reservation = state->reserve("a");
        ASSERT_TRUE(reservation);
        auto workspace = made(reservation->entry());
        ASSERT_TRUE(workspace);
        kept = workspace->path();
        set_request_workspace(*reservation->entry(), kept);
        // The request ends with its deletion owed (as after a failed clean-up).
        reservation->entry()->retirement_pending.store(true);
        workspace.reset();
        reservation->entry()->retirement_pending.store(false);
        set_request_workspace(*reservation->entry(), kept);
    }
    EXPECT_EQ(state->retained_workspaces(), std::set<fs::path>({ kept }));
    EXPECT_TRUE(fs::exists(kept));
    ASSERT_TRUE(state->reserve("b"));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(state->retained_workspaces().empty());

    std::set<fs::path> foreign { stray };
    remove_retained_workspaces(foreign);
    EXPECT_TRUE(foreign.empty());
    EXPECT_TRUE(fs::exists(stray)) << "a path that is no workspace is forgotten, never deleted";
}

TEST_F(HelperWorkspaceTest, the_exit_cancels_kills_only_the_recorded_child_and_removes_the_folders)
{
    auto state = make_state();
    auto reservation = state->reserve("a");
    ASSERT_TRUE(reservation);
    auto entry = reservation->entry();
    auto workspace = made(entry);
    ASSERT_TRUE(workspace);
    set_request_workspace(*entry, workspace->path());

    // A helper child leading its own group, recorded with its start time.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    ::setpgid(child, child);
    auto identity = tavrin_vazi_lib::process_identity(static_cast<std::uint32_t>(child));
    ASSERT_TRUE(identity);
    {
        std::lock_guard lock(entry->process_lock);
        entry->process = HelperProcessRecord { static_cast<std::uint32_t>(child), identity->start_time };
    }
    // The same pid with an unknown start time is no match.
    EXPECT_FALSE(is_same_helper_child({ static_cast<std::uint32_t>(child), 0 }));
    EXPECT_FALSE(is_same_helper_child({ static_cast<std::uint32_t>(child), identity->start_time + 1 }));
    EXPECT_TRUE(is_same_helper_child({ static_cast<std::uint32_t>(child), identity->start_time }));

    auto path = workspace->path();
    entry->retirement_pending.store(true); // the runner's own clean-up never ran
    workspace.reset();
    shutdown_helper_requests_at_exit(*state);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(entry->cancelled.load());
    EXPECT_TRUE(entry->cancel.try_take());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(state->active_count(), 0u);
}
