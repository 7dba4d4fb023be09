/*
 * Runs the language tool commands by name, as a caller would, and checks the JSON they answer.
 * Each command that succeeds returns a snapshot carrying a generation number, and the tests follow
 * that number from one answer to the next to see that changes are announced. The last test goes
 * below the commands to the settings update itself and makes its write fail.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "language_tools/status.hpp"
#include "language_tools_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::run_command;

namespace {

/// The commands with the application-data folder inside the test's folder.
class CommandsTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // The commands find their storage through this variable, so it must be set before the
        // first one runs. The last test reaches the same storage under data/ in the temporary
        // folder.
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
    }
    // Folds the possible outcomes into one JSON value, so a test can index it directly: a refusal
    // becomes an object with a "failure" key, JSON text is parsed, and a ready JSON value is
    // returned as it is.
    json answer(std::string_view name, const json& arguments)
    {
        auto result = run_command(name, arguments);
        if (!result)
            return json { { "failure", result.error() } };
        if (auto* text = std::get_if<tavrin_vazi_lib::JsonText>(&*result))
            return json::parse(text->text);
        return std::get<json>(*result);
    }
    tavrin_test::ScopedEnv env;
};

}

TEST_F(CommandsTest, snapshot_and_settings_commands_answer_snapshots)
{
    auto first = answer("language_tools_snapshot", json::object());
    ASSERT_TRUE(first.contains("tools")) << first.dump();
    EXPECT_EQ(first["tools"].size(), 25u);
    EXPECT_EQ(first["autoInstall"], true);
    auto again = answer("language_tools_snapshot", json::object());
    EXPECT_EQ(again, first) << "within two seconds and one generation";

    EXPECT_EQ(answer("language_tools_set_enabled", json { { "id", "TypeScript" }, { "enabled", false } })["failure"],
        "Unknown language tool.");
    auto disabled = answer("language_tools_set_enabled", json { { "id", "python" }, { "enabled", false } });
    EXPECT_GT(disabled["generation"], first["generation"]);
    EXPECT_EQ(disabled["tools"][1]["state"], "unavailable");
    // The first snapshot already showed autoInstall as true, so this call changes no value and
    // only the generation may move.
    auto same = answer("language_tools_set_auto_install", json { { "enabled", true } });
    EXPECT_GT(same["generation"], disabled["generation"]) << "an unchanged value still announces";
    auto off = answer("language_tools_set_auto_install", json { { "enabled", false } });
    EXPECT_EQ(off["autoInstall"], false);
    EXPECT_EQ(answer("language_tools_install", json { { "id", "nothing" } })["failure"], "Unknown language tool.");
    // A failure recorded as the tool's error answers the snapshot that shows it.
    auto rust = answer("language_tools_install", json { { "id", "rust" } });
    // Row 5 is rust. Unlike the unknown id above, this failure belongs to a listed tool, so the
    // answer has "tools" and no "failure".
    EXPECT_EQ(rust["tools"][5]["state"], "error");
    EXPECT_EQ(rust["tools"][5]["detail"], std::string(lt::find_tool("rust")->install_hint));
    auto refreshed = answer("language_tools_refresh", json::object());
    EXPECT_GT(refreshed["generation"], rust["generation"]);
}

TEST_F(CommandsTest, a_failed_settings_write_changes_nothing)
{
    ASSERT_TRUE(answer("language_tools_snapshot", json::object()).contains("tools"));
    auto root = temp.path() / "data/dev.tavrin.zedi/language-tools";
    // A folder is created under the name of the settings file, so the write cannot put a file
    // there and has to fail.
    fs::create_directories(root / "settings.json");
    auto state = *lt::runtime(root);
    auto before = state->generation.load();
    std::vector<std::uint64_t> announced;
    auto failed = tavrin_test::run_task(lt::update_settings(
        root, state, lt::SettingsChange { "go", false }, [&](std::uint64_t generation) { announced.push_back(generation); }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Language tool storage file is redirected.");
    EXPECT_EQ(state->generation.load(), before);
    EXPECT_TRUE(announced.empty());
    // The change asked for go to be disabled; the settings in memory must still have it enabled,
    // or they would disagree with the disk.
    EXPECT_FALSE(tavrin_test::run_task(state->copy_settings()).disabled("go"));
}
