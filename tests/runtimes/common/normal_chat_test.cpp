/*
 * Checks the private workspace for normal chats and the instructions tied to it. ensure_workspace
 * creates the folder, contains decides whether a path lies inside it, and annotate_codex uses the
 * request's cwd to decide whether to add the instructions text. Where the text goes depends on the
 * method and on the fields the request already has.
 */
#include "runtimes/common/normal_chat.hpp"

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace tavrin_vazi_lib::normal_chat {
namespace {

namespace fs = std::filesystem;

TEST(NormalChat, creates_the_workspace_and_recognises_folders_inside_it)
{
    tavrin_test::RuntimeMachine machine;
    auto workspace = ensure_workspace();
    ASSERT_TRUE(workspace);
    EXPECT_EQ(*workspace, machine.root.path() / "data/dev.tavrin.zedi/normal-chats");
    EXPECT_TRUE(fs::is_directory(*workspace));
    fs::create_directories(*workspace / "sub");
    // The link itself lies outside the workspace, so accepting it requires following links and not
    // comparing path text.
    auto link = machine.root.path() / "link";
    fs::create_directory_symlink(*workspace / "sub", link);
    EXPECT_TRUE(*contains(*workspace));
    EXPECT_TRUE(*contains(*workspace / "sub"));
    EXPECT_TRUE(*contains(link));
    EXPECT_TRUE(*contains(*workspace / "not-yet"));
    // not-yet/.. returns to the workspace and the second .. leaves it, so the path ends beside
    // normal-chats although its text starts with the workspace path.
    EXPECT_FALSE(*contains(*workspace / "not-yet/../../escape"));
    EXPECT_FALSE(*contains(machine.root.path()));
}

TEST(NormalChat, adds_the_instructions_once)
{
    std::string text(instructions_text);
    EXPECT_EQ(instructions(""), text);
    EXPECT_EQ(instructions("  \n "), text);
    EXPECT_EQ(instructions("Be brief."), "Be brief.\n\n" + text);
    // Applying the instructions to their own output must not append the text a second time.
    EXPECT_EQ(instructions(instructions("Be brief.")), "Be brief.\n\n" + text);
    // Pins the length in bytes, so an edit to the text has to be made here too.
    EXPECT_EQ(text.size(), 880u);
}

TEST(NormalChat, annotates_codex_requests_in_the_workspace)
{
    tavrin_test::RuntimeMachine machine;
    auto workspace = ensure_workspace()->string();
    std::string text(instructions_text);

    nlohmann::json both = { { "cwd", workspace }, { "collaborationMode", { { "settings", nlohmann::json::object() } } },
        { "input", nlohmann::json::array({ 1 }) } };
    ASSERT_TRUE(annotate_codex("turn/start", both));
    EXPECT_EQ(both["collaborationMode"]["settings"]["developer_instructions"], text);
    // The input still has one element: with collaboration settings present the text goes there and
    // is not repeated in the input.
    EXPECT_EQ(both["input"].size(), 1u);

    nlohmann::json input_only = { { "cwd", workspace }, { "input", nlohmann::json::array({ 1 }) } };
    ASSERT_TRUE(annotate_codex("turn/start", input_only));
    // Without those settings the text becomes the first input item, ahead of the existing 1.
    EXPECT_EQ(input_only["input"][0]["text"], text);

    // A developerInstructions value that is not a string is replaced and does not cause an error.
    nlohmann::json thread = { { "cwd", workspace }, { "developerInstructions", 5 } };
    ASSERT_TRUE(annotate_codex("thread/resume", thread));
    EXPECT_EQ(thread["developerInstructions"], text);

    nlohmann::json other = { { "cwd", workspace } };
    ASSERT_TRUE(annotate_codex("thread/list", other));
    // The root is a parent of the workspace, not a folder inside it, so the request stays as it
    // was.
    nlohmann::json elsewhere = { { "cwd", machine.root.path().string() } };
    ASSERT_TRUE(annotate_codex("thread/start", elsewhere));
    EXPECT_EQ(other, (nlohmann::json { { "cwd", workspace } }));
    EXPECT_FALSE(elsewhere.contains("developerInstructions"));
}

}
}
