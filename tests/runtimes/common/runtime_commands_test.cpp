#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/initial_state.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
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
    EXPECT_EQ(std::get<nlohmann::json>(*workspace), (machine.root.path() / "data/dev.tavrin.zedi/normal-chats").string());

    auto missing = tavrin_test::run_task((*registry.task("developer_runtime_update"))(
        CommandInvocation("developer_runtime_update", "main", nlohmann::json::object(), state)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `target` for command `developer_runtime_update`: command developer_runtime_update missing required key target");
    auto unknown = tavrin_test::run_task((*registry.task("developer_runtime_update"))(
        CommandInvocation("developer_runtime_update", "main", nlohmann::json { { "target", "cursor" } }, state)));
    EXPECT_EQ(unknown.error(), "Unknown developer runtime update target");
}

}
}
