#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/services_support.hpp"

namespace tavrin_vazi_lib::codex_commands_test {
namespace {

using Json = nlohmann::json;

TEST(CodexCommands, a_thread_identity_must_be_a_non_blank_text_of_at_most_256_bytes)
{
    const std::string required = "A runtime thread identity is required.";
    struct Case {
        std::string thread_id;
        bool refused;
    };
    for (const auto& [thread_id, refused] : std::initializer_list<Case> {
             { "   ", true }, { "", true }, { std::string(257, 't'), true }, { std::string(256, 't'), false } }) {
        auto answer = tavrin_test::run_command("runtime_thread_state", { { "threadId", thread_id } });
        // The test application registers no runtime state, so an accepted identity goes on
        // to that refusal instead of starting a server.
        ASSERT_FALSE(answer) << thread_id.size();
        EXPECT_EQ(answer.error() == required, refused) << thread_id.size() << ": " << answer.error();
    }
}

}
}
