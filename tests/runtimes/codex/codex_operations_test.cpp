#include "runtimes/codex/codex_operations.hpp"

#include <gtest/gtest.h>

#include "release_qa/uuid.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::run_task;

TEST(NoCodexRuntime, records_one_refresh_at_a_time_and_releases_only_by_its_token)
{
    RuntimeState state;
    auto& codex = *state.codex;
    auto first = codex.reserve_refresh(true, "busy");
    ASSERT_TRUE(first);
    auto parsed = release_qa::parse_uuid(first->token);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(release_qa::uuid_version(*parsed), 4u);
    EXPECT_EQ(codex.reserve_refresh(false, "busy"),
        std::unexpected(std::string("A Codex runtime refresh is already in progress.")));
    codex.release_refresh("someone else's token");
    EXPECT_FALSE(codex.reserve_refresh(false, "busy"));
    codex.release_refresh(first->token);
    auto second = codex.reserve_refresh(false, "busy");
    ASSERT_TRUE(second);
    EXPECT_NE(second->token, first->token);
}

TEST(NoCodexRuntime, nothing_runs_so_changes_pass_and_no_app_server_is_given)
{
    NoCodexRuntime codex;
    EXPECT_TRUE(codex.auth_change_idle());
    EXPECT_TRUE(run_task(codex.stop_codex_runtime()));
    EXPECT_TRUE(run_task(codex.restart_codex_runtime()));
    auto server = run_task(codex.retire_codex_runtime());
    ASSERT_FALSE(server);
    EXPECT_FALSE(server.error().empty());
    AppServer none;
    auto answer = run_task(codex.send_request(none, "account/read", nlohmann::json::object()));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("TAVRIN_NOT_DISPATCHED: "));
}

}
}
