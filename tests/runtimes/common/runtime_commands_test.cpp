/*
 * Runs the runtime commands the way the app does: register_all_commands fills a registry,
 * register_initial_state fills the shared state, and a command is looked up by name and run with a
 * CommandInvocation. The first test checks registration, argument errors and a plain answer. The
 * second checks the member order of the Codex status record for a missing runtime, an installed
 * one and the release check's canned answer.
 */
#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/initial_state.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "release_qa/command_gate.hpp"
#include "runtime_fixture.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

TEST(RuntimeCommands, are_registered_and_answer_through_the_registry)
{
    tavrin_test::RuntimeMachine machine;
    CommandRegistry registry;
    register_all_commands(registry);
    SharedState state;
    register_initial_state(state);
    for (const char* name : { "normal_chat_workspace", "developer_runtime_updates", "developer_runtime_update" })
        EXPECT_NE(registry.task(name), nullptr) << name;

    auto workspace = tavrin_test::run_task((*registry.task("normal_chat_workspace"))(
        CommandInvocation("normal_chat_workspace", "main", nlohmann::json::object(), state)));
    ASSERT_TRUE(workspace);
    // The answer is a bare JSON string, not an object with a path member.
    EXPECT_EQ(std::get<nlohmann::json>(*workspace), (machine.root.path() / "data/dev.tavrin.zedi/normal-chats").string());

    // The missing key is reported while the arguments are read, with the argument and the command
    // both named in the message.
    auto missing = tavrin_test::run_task((*registry.task("developer_runtime_update"))(
        CommandInvocation("developer_runtime_update", "main", nlohmann::json::object(), state)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `target` for command `developer_runtime_update`: command developer_runtime_update missing required key target");
    // This target is well-formed, so it passes argument reading and is refused by the command
    // itself.
    auto unknown = tavrin_test::run_task((*registry.task("developer_runtime_update"))(
        CommandInvocation("developer_runtime_update", "main", nlohmann::json { { "target", "cursor" } }, state)));
    EXPECT_EQ(unknown.error(), "Unknown developer runtime update target");
}

// The member names of an answer in the order its text gives them.
std::vector<std::string> member_order(const CommandResult& answer)
{
    // nlohmann::json sorts object members by name when dumped, so a record with a documented order
    // has to arrive as JsonText to keep it.
    std::string text = std::holds_alternative<JsonText>(*answer) ? std::get<JsonText>(*answer).text
                                                                : std::get<nlohmann::json>(*answer).dump();
    std::vector<std::string> names;
    // ordered_json keeps the members in the order of the text; the plain json type would sort them
    // and hide a wrong order.
    auto record = nlohmann::ordered_json::parse(text);
    for (const auto& [name, value] : record.items())
        names.push_back(name);
    return names;
}

TEST(RuntimeCommands, the_codex_runtime_record_keeps_its_documented_member_order)
{
    tavrin_test::RuntimeMachine machine;
    CommandRegistry registry;
    register_all_commands(registry);
    SharedState state;
    register_initial_state(state);
    // Both live answers must have all of these members, so a missing Codex may not shorten the
    // record.
    const std::vector<std::string> documented = { "available", "source", "path", "runningPath", "dataHome", "version",
        "runningVersion", "runningCommands", "runtimeChanged", "installedOlder", "compatible", "warning" };
    // The canned answer is expected to lack installedOlder while the remaining members keep their
    // order.
    auto without_older = documented;
    std::erase(without_older, "installedOlder");

    // Runs before the install below, so this record describes a machine where the fixture has
    // placed no Codex.
    auto missing = tavrin_test::run_task((*registry.task("codex_runtime_status"))(
        CommandInvocation("codex_runtime_status", "main", nlohmann::json::object(), state)));
    tavrin_test::install_fake_runtime(machine.home / ".local/bin/codex", "0.150.0");
    auto found = tavrin_test::run_task((*registry.task("codex_runtime_status_refresh"))(
        CommandInvocation("codex_runtime_status_refresh", "main", nlohmann::json::object(), state)));
    const std::vector<std::pair<CommandResult, std::vector<std::string>>> cases = {
        { missing, documented },
        { found, documented },
        { *release_qa_gate_answer("codex_runtime_status"), without_older },
    };
    for (const auto& [answer, order] : cases) {
        // The error is printed if the command failed; member_order reads the value without
        // checking, so a failure has to stop here.
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(member_order(answer), order);
    }
    // Position 1 is directly after the opening brace. This also proves that the second answer
    // really describes an installed runtime and not another missing one.
    EXPECT_EQ(std::get<JsonText>(*found).text.find(R"("available":true)"), 1u);
}

}
}
