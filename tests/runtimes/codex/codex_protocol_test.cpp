#include "runtimes/codex/codex_protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::codex_protocol_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = CodexTimings::Clock;

TEST(CodexProtocol, request_deadlines)
{
    const auto now = Clock::time_point {} + 1h;
    const auto write = now + 120s;
    struct Case {
        const char* method;
        Json params;
        std::optional<Clock::time_point> response;
        Clock::time_point write_by;
    };
    for (const auto& [method, params, response, write_by] : std::initializer_list<Case> {
             { "thread/read", Json::object(), write, write },
             { "command/exec", Json::array(), now + 330s, write },
             { "command/exec", { { "timeoutMs", nullptr } }, now + 330s, write },
             { "command/exec", { { "timeoutMs", 0 } }, now + 30s, now + 30s },
             { "command/exec", { { "timeoutMs", 600'000 } }, now + 630s, write },
             { "command/exec", { { "disableTimeout", true } }, std::nullopt, write },
             { "command/exec", { { "disableTimeout", "yes" }, { "timeoutMs", 1 } }, now + 30001ms, now + 30001ms },
         }) {
        auto deadlines = app_server_request_deadlines(method, params, now);
        ASSERT_TRUE(deadlines) << params.dump();
        EXPECT_EQ(deadlines->response, response) << params.dump();
        EXPECT_EQ(deadlines->write, write_by) << params.dump();
    }
}

TEST(CodexProtocol, request_deadline_refusals)
{
    const auto now = Clock::time_point {} + 1h;
    struct Case {
        Json params;
        const char* sentence;
    };
    for (const auto& [params, sentence] : std::initializer_list<Case> {
             { { { "disableTimeout", true }, { "timeoutMs", 5 } }, "command/exec cannot combine disableTimeout with timeoutMs" },
             { { { "timeoutMs", -1 } }, "command/exec timeoutMs must be a nonnegative integer" },
             { { { "timeoutMs", 1.5 } }, "command/exec timeoutMs must be a nonnegative integer" },
             { { { "timeoutMs", "5" } }, "command/exec timeoutMs must be a nonnegative integer" },
             { { { "timeoutMs", 9'223'372'036'854'775'808ull } }, "command/exec timeoutMs must be a nonnegative integer" },
             { { { "timeoutMs", 9'223'372'036'854'775'807ll } }, "command/exec timeoutMs is too large" },
         }) {
        auto deadlines = app_server_request_deadlines("command/exec", params, now);
        ASSERT_FALSE(deadlines) << params.dump();
        EXPECT_EQ(deadlines.error(), sentence) << params.dump();
    }
}

TEST(CodexProtocol, disabling_the_command_time_out_needs_codex_0_145)
{
    const Json disabled { { "disableTimeout", true } };
    EXPECT_FALSE(validate_command_timeout_runtime("command/exec", disabled, "codex-cli 0.144.0"));
    EXPECT_FALSE(validate_command_timeout_runtime("command/exec", disabled, "no version"));
    EXPECT_TRUE(validate_command_timeout_runtime("command/exec", disabled, "codex-cli 0.145.0"));
    EXPECT_TRUE(validate_command_timeout_runtime("command/exec", { { "disableTimeout", 1 } }, "codex-cli 0.144.0"));
    EXPECT_TRUE(validate_command_timeout_runtime("thread/read", disabled, "codex-cli 0.1.0"));
}

TEST(CodexProtocol, server_request_identities_and_their_resolution_keys)
{
    auto identity = codex_server_request_identity(
        { { "id", 7 }, { "method", "item/commandExecution/requestApproval" },
            { "params", { { "threadId", "t" }, { "turnId", 3 }, { "itemId", "i" } } } });
    EXPECT_EQ(identity,
        (CodexServerRequestIdentity { "item/commandExecution/requestApproval", "t", std::nullopt, "i" }));
    EXPECT_FALSE(codex_server_request_identity({ { "id", 7 }, { "method", 1 } }));
    EXPECT_FALSE(codex_server_request_identity(Json(3)));

    auto resolved = [](Json id) {
        return resolved_server_request_id({ { "method", "serverRequest/resolved" }, { "params", { { "requestId", id } } } });
    };
    EXPECT_EQ(resolved(7), "7");
    EXPECT_EQ(resolved("7"), "\"7\"");
    EXPECT_FALSE(resolved(nullptr));
    EXPECT_FALSE(resolved_server_request_id({ { "method", "other" }, { "params", { { "requestId", 7 } } } }));
}

TEST(CodexProtocol, the_id_of_an_answer_is_read_from_the_first_bytes_of_its_line)
{
    struct Case {
        std::string head;
        std::optional<Json> id;
    };
    const std::string deep = std::string(100'000, '[');
    const Case cases[] = {
        { R"({"id":12,"result":{"dataBase64":"QUJD)", Json(12) },
        { R"({"jsonrpc":"2.0","id":"r-1","result":{"data)", Json("r-1") },
        { R"({"error":{"code":-1,"message":"x"},"id":3,"result)", Json(3) },
        { R"({"result":{"id":9,"deep":)" + deep, std::nullopt },
        { R"({"id":5,"result":)" + deep, Json(5) },
        // The head may end inside the number: 12 could be the start of 1234.
        { R"({"id":12)", std::nullopt },
        { R"({"id":12,)", Json(12) },
        { R"({"id":7,"method":"item/tool/call","params":{)", std::nullopt },
        { R"({"method":"item/completed","id":7,"params":{)", std::nullopt },
        { R"({"id":1,"id":2,"result":{)", std::nullopt },
        { R"({"id":1.5,"result":{)", std::nullopt },
        { R"({"id":null,"result":{)", std::nullopt },
        { R"([{"id":1},)", std::nullopt },
        { "not json at all", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [head, id] : cases)
        EXPECT_EQ(codex_leading_response_id(head), id) << head.substr(0, 80);
}

TEST(CodexProtocol, the_id_of_a_request_of_the_server_is_read_from_the_first_bytes_of_its_line)
{
    struct Case {
        std::string head;
        std::optional<Json> id;
    };
    const Case cases[] = {
        { R"({"id":7,"method":"item/tool/call","params":{)", Json(7) },
        { R"({"method":"item/completed","id":"q-2","params":{)", Json("q-2") },
        { R"({"id":7,"meth)", std::nullopt },
        { R"({"method":"item/completed","params":{"id":4,)", std::nullopt },
        { R"({"id":12,"result":{"dataBase64":"QUJD)", std::nullopt },
        { R"({"id":1,"id":2,"method":"x","params":{)", std::nullopt },
    };
    for (const auto& [head, id] : cases)
        EXPECT_EQ(codex_leading_request_id(head), id) << head;
}

}
}
