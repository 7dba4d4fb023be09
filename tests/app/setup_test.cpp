/*
 * Runs the application's setup step against a temporary folder, fake shell services and a window
 * creator that records its requests. Settings in the setup data and the fixture's flags decide
 * which stage fails, and the results are read from the shared state, the startup lines, the
 * dialogs and the files left behind. The cases cover a normal start, a database that is moved
 * aside or left alone, failures named by stage, and the choice of a store for each window.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sqlite3.h>

#include "app/initial_state.hpp"
#include "app/setup.hpp"
#include "desktop/close_guard/close_guard.hpp"
#include "desktop/startup_guard/startup_guard.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/state_db.hpp"
#include "support/fake_shell_services.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;
using testing::FakeShellServices;

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the names sorted, since directory order is unspecified. The main file's name is a prefix
// of its companions' names and so comes first, followed by "-shm" and then "-wal".
std::vector<std::string> quarantined(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.find(".quarantined-") != std::string::npos)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SetupStep : public ::testing::Test {
public:
    void SetUp() override
    {
        register_initial_state(*state);
        data.windows.push_back(WindowConfig { .label = "main", .url = "index.html", .title = "Tavrin Zedi" });
        // Reads the member at call time, and a test may replace the whole function to make this
        // stage fail.
        data.database_path = [this]() -> std::expected<fs::path, std::string> { return database; };
        data.app_data_dir = temp.path();
    }

    void run()
    {
        run_setup(state, services, data, [this](const platform::WindowSpec& spec) -> std::expected<void, std::string> {
            // Recorded before the failure check, so created also holds windows whose creation
            // failed.
            created.push_back(spec);
            if (create_fails)
                return std::unexpected("no window");
            // Makes the fake services know the window, as a real creation would.
            services.windows.insert(spec.label);
            return {};
        });
    }

    tavrin_test::TempDir temp;
    // Initialised from temp, so it must stay declared after it.
    fs::path database = temp.path() / "brenvolt.sqlite3";
    FakeShellServices services;
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    SetupData data;
    std::vector<platform::WindowSpec> created;
    bool create_fails = false;
};

TEST_F(SetupStep, opens_the_database_registers_the_handle_and_watches_the_main_window)
{
    run();
    EXPECT_TRUE(state->try_get<persistence::StateDb>());
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].label, "main");
    EXPECT_FALSE(created[0].ephemeral);
    EXPECT_FALSE(created[0].store_data_dir);
    EXPECT_EQ(services.lines, (std::vector<std::string> { "tavrin.startup stage=native-window code=constructed elapsed_ms=0\n" }));
    auto startup = state->try_get<startup_guard::StartupGuardState>();
    // The fake services still list the window, and its record is pending under number 1 until the
    // window is destroyed.
    EXPECT_TRUE(startup_guard::is_pending(*startup, "main", 1));
    EXPECT_TRUE(state->try_get<close_guard::CloseGuardState>()->windows.contains("main"));
    // Destroying the window drops both guards' records.
    services.destroy_window("main");
    EXPECT_FALSE(startup_guard::is_pending(*startup, "main", 1));
    EXPECT_FALSE(state->try_get<close_guard::CloseGuardState>()->windows.contains("main"));
}

TEST_F(SetupStep, unreadable_database_with_companions_is_moved_aside)
{
    // These bytes lack the SQLite header, so the file cannot be opened as a database. The run must
    // still end with an open one, made after the old file and its companions were renamed
    // together.
    write_file(database, std::string(4096, 'x'));
    write_file(database.string() + "-wal", "wal");
    write_file(database.string() + "-shm", "shm");
    run();
    EXPECT_TRUE(state->try_get<persistence::StateDb>());
    auto names = quarantined(temp.path());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[0].starts_with("brenvolt.sqlite3.quarantined-"));
    EXPECT_EQ(names[1], names[0] + "-shm");
    EXPECT_EQ(names[2], names[0] + "-wal");
    EXPECT_EQ(created.size(), 1u);
}

TEST_F(SetupStep, unreadable_database_alone_is_moved_aside_alone)
{
    write_file(database, "not a database at all, but long enough to be read as a header......................");
    run();
    EXPECT_TRUE(state->try_get<persistence::StateDb>());
    EXPECT_EQ(quarantined(temp.path()).size(), 1u);
}

TEST_F(SetupStep, newer_schema_is_left_untouched_and_the_application_does_not_open)
{
    {
        // The inner scope closes this connection before the setup step opens the same file.
        // Version 2 stands for a schema newer than the application knows, which must not be
        // treated as damage: nothing is renamed and no window is made.
        auto connection = persistence::Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute("PRAGMA user_version = 2;"));
    }
    run();
    EXPECT_FALSE(state->try_get<persistence::StateDb>());
    EXPECT_TRUE(quarantined(temp.path()).empty());
    EXPECT_TRUE(fs::exists(database));
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(services.lines, (std::vector<std::string> { "tavrin.startup stage=database-open code=setup-failed elapsed_ms=0\n" }));
    ASSERT_EQ(services.dialogs.size(), 1u);
    // The application exits only once the error dialog is answered, so the exit effect is looked
    // for after this call.
    services.answer_dialog(0);
    EXPECT_EQ(services.effects.back(), "exit:1");
}

// Each case breaks one stage of an otherwise working setup, and the startup line must name that
// stage. All cases share one fixture, so the loop has to undo what the previous case changed.
TEST_F(SetupStep, failed_stages_are_reported_by_name)
{
    struct Case {
        const char* stage;
        std::function<void(SetupStep&)> arrange;
    };
    std::vector<Case> cases {
        { "updater", [](SetupStep& t) { t.data.register_updater = []() -> std::expected<void, std::string> { return std::unexpected("no"); }; } },
        { "database-path", [](SetupStep& t) { t.data.database_path = []() -> std::expected<fs::path, std::string> { return std::unexpected("no"); }; } },
        { "window-config", [](SetupStep& t) { t.data.windows[0].label.clear(); } },
        { "window-main-thread", [](SetupStep& t) { t.services.main_thread = false; } },
        { "window-create", [](SetupStep& t) { t.create_fails = true; } },
    };
    for (const auto& item : cases) {
        SetupStep& self = *this;
        services.lines.clear();
        services.dialogs.clear();
        state = std::make_shared<SharedState>();
        register_initial_state(*state);
        // SetUp appends the main window, so the list is emptied first; otherwise each round would
        // add another, and the window whose label was cleared would stay.
        data.windows.clear();
        SetUp();
        // SetUp restores the database path but not the updater, the thread flag or the creation
        // flag, so these are reset by hand. The case's own change must come after all of this or
        // it would be wiped out.
        data.register_updater = nullptr;
        services.main_thread = true;
        create_fails = false;
        item.arrange(self);
        run();
        EXPECT_EQ(services.lines, (std::vector<std::string> { fmt::format("tavrin.startup stage={} code=setup-failed elapsed_ms=0\n", item.stage) }))
            << item.stage;
        EXPECT_EQ(services.dialogs.size(), 1u) << item.stage;
        // A failed window leaves no start-up record behind.
        EXPECT_TRUE(state->try_get<startup_guard::StartupGuardState>()->records.empty()) << item.stage;
    }
}

TEST_F(SetupStep, windows_not_created_at_start_and_private_or_identified_stores)
{
    // The main window is switched off, so two of the three configured windows are created and
    // index 0 is the private one.
    data.windows[0].create = false;
    auto second = WindowConfig { .label = "private", .url = "index.html", .title = "p" };
    second.incognito = true;
    auto third = WindowConfig { .label = "own", .url = "index.html", .title = "o" };
    third.data_store_identifier = std::array<std::uint8_t, 16> { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    data.windows.push_back(second);
    data.windows.push_back(third);
    run();
    ASSERT_EQ(created.size(), 2u);
    EXPECT_TRUE(created[0].ephemeral);
    EXPECT_FALSE(created[1].ephemeral);
    // The folder name is the sixteen bytes in hexadecimal, grouped as 4, 2, 2, 2 and 6 bytes: 10
    // becomes 0a and 16 becomes 10.
    EXPECT_EQ(created[1].store_data_dir, temp.path() / "webview-stores" / "01020304-0506-0708-090a-0b0c0d0e0f10" / "data");
    // Only the main window is watched.
    EXPECT_TRUE(services.lines.empty());
}

}
}
