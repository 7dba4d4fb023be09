/*
 * Checks which commands the automation probe claims and what it answers, first in an ordinary run
 * and then with a release-QA profile installed. A helper builds an IPC request, hands it to the
 * probe with a capturing responder and returns the handled flag beside the answer, so a test can
 * tell a command left to others from one that was refused.
 */
#include "app/automation_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "release_qa/command_gate.hpp"
#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;

// Runs one probe call and keeps its answer (the probes below answer before returning).
struct ProbeCall {
    bool handled = false;
    // Empty when the responder was not called, which is different from an answer that holds an
    // error.
    std::optional<CommandResult> answer;
};

ProbeCall probe(std::string name, std::string body = "{}")
{
    platform::IpcRequest request;
    request.command = std::move(name);
    request.window_label = "main";
    request.body.assign(body.begin(), body.end());
    ProbeCall call;
    // The responder writes into the local call by reference, so an answer arriving after this
    // function returns would touch a dead object.
    CommandResponder responder([&call](CommandResult result) { call.answer = std::move(result); });
    call.handled = run_automation_probe(request, responder);
    return call;
}

std::optional<json> json_answer(const ProbeCall& call)
{
    if (!call.answer || !*call.answer)
        return std::nullopt;
    // The first star opens the optional and the second the result, leaving the variant whose
    // address get_if needs; a success that is not JSON gives nullopt.
    auto* value = std::get_if<json>(&**call.answer);
    return value ? std::optional<json>(*value) : std::nullopt;
}

TEST(AutomationProbe, answers_its_calls_in_an_ordinary_run)
{
    auto pid = probe("__automation_process_id");
    ASSERT_TRUE(pid.handled);
    EXPECT_EQ(json_answer(pid), json(static_cast<long long>(::getpid())));

    auto echo = probe("__automation_echo_raw", "\x01\x02\x03");
    EXPECT_EQ(json_answer(echo).value_or(json())["length"], 3);
    EXPECT_EQ(json_answer(echo).value_or(json())["sum"], 6);

    EXPECT_FALSE(probe("state_read").handled);
}

// A sealed profile changes the whole process for good, so it runs in a death-test child.
TEST(AutomationProbeDeathTest, a_sealed_profile_refuses_every_probe_call_with_the_gate_sentence)
{
    tavrin_test::QaProfileFolder folder;
    // The child reports by status: 5 when the profile could not be installed, 4 when a call
    // behaved differently, 3 when all checks held.
    EXPECT_EXIT(
        {
            auto opened = release_qa::open_profile(folder.root());
            if (!opened || !release_qa::install_profile(std::move(*opened)))
                std::_Exit(5);
            bool ok = true;
            for (const char* name : { "__automation_echo_raw", "__automation_process_id", "__automation_bytes",
                     "__automation_error", "__automation_emit", "__automation_channel", "__automation_spell_checking",
                     "__automation_close_request", "__automation_unknown" }) {
                auto call = probe(name, name == std::string_view("__automation_echo_raw") ? "\x01\x02" : "{}");
                ok = ok && call.handled && call.answer && !*call.answer
                    && call.answer->error() == release_qa_refusal;
            }
            // Calls outside the probe are left to the command handler and its gate.
            ok = ok && !probe("state_read").handled;
            std::_Exit(ok ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

}
}
