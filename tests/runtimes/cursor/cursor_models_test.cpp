// The Cursor model list: the agent's answer cleaned and sorted, asked of a private agent that
// is stopped whatever it answered; and the isolated command of a one-shot helper run.

#include "cursor_process_fixture.hpp"
#include "runtimes/cursor/cursor_models.hpp"
#include "runtimes/cursor/cursor_runtime.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_models_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// Feeds hand-written answers to models_from_response and compares the resulting text, then runs
// list_cursor_models against the fake agent to see what it asks, what it answers and that the
// process is gone afterwards. The scenario file decides how the fake behaves and its log tells
// what the fake saw, so a scenario must be written before models() starts the agent. The last test
// starts no process and looks at the command built for a helper run. Model lists are compared as
// JSON text, so one comparison covers members, order and fields.
std::string listed(const std::vector<CursorModel>& models)
{
    // ordered_json keeps members in the order they were added. Plain json sorts its keys and would
    // print configOptions before id and name, so the expected texts would not match.
    auto records = nlohmann::ordered_json::array();
    for (const auto& model : models)
        records.push_back(model.to_json());
    return records.dump();
}

// Repeats are judged by id between neighbours, after sorting. In the `m` and `z` case the sorted
// names are Alpha (m), Middle (z), Model one (m), Model two (m): the last follows another m and
// goes, while the first two m entries stay because z lies between them.
TEST(CursorModelList, the_answer_is_cleaned_sorted_by_name_and_rid_of_neighbouring_repeats)
{
    struct Case {
        const char* name;
        json result;
        const char* expected;
    };
    // Arrays are spelled json::array because a braced list made up of pairs that start with a
    // string becomes an object. The second case relies on that to put an object where the list
    // belongs.
    const std::vector<Case> cases {
        { "no models member", json::object(), "[]" },
        { "models not an array", { { "models", { { "value", "a" } } } }, "[]" },
        { "not an object", json::array({ 1 }), "[]" },
        { "blank or missing members are left out",
            { { "models",
                json::array({ { { "value", "   " }, { "name", "Blank" } }, { { "value", "x" } }, { { "value", 3 }, { "name", "Number" } },
                    "text", { { "value", " gpt \t" }, { "name", "\u00a0GPT\u2003" } } }) } },
            R"([{"id":"gpt","name":"GPT"}])" },
        { "lower-cased names sort; equal ones keep the agent's order",
            { { "models",
                json::array({ { { "value", "b" }, { "name", "beta" } }, { { "value", "A" }, { "name", "Alpha" } }, { { "value", "a" }, { "name", "alpha" } } }) } },
            R"([{"id":"A","name":"Alpha"},{"id":"a","name":"alpha"},{"id":"b","name":"beta"}])" },
        { "one id under neighbouring names is kept once, apart it stays twice",
            { { "models",
                json::array({ { { "value", "m" }, { "name", "Model two" } }, { { "value", "m" }, { "name", "Alpha" } }, { { "value", "m" }, { "name", "Model one" } },
                    { { "value", "z" }, { "name", "Middle" } } }) } },
            R"([{"id":"m","name":"Alpha"},{"id":"z","name":"Middle"},{"id":"m","name":"Model one"}])" },
        { "options kept as sent, left out when empty or not a list",
            { { "models",
                json::array({ { { "value", "a" }, { "name", "A" }, { "configOptions", json::array({ { { "id", "effort" } }, 7 }) } },
                    { { "value", "b" }, { "name", "B" }, { "configOptions", json::array() } }, { { "value", "c" }, { "name", "C" }, { "configOptions", "fast" } } }) } },
            R"([{"id":"a","name":"A","configOptions":[{"id":"effort"},7]},{"id":"b","name":"B"},{"id":"c","name":"C"}])" },
        // Lower-cased as Unicode text: "É" sorts with "é", after every ASCII letter.
        { "names lower-cased beyond ASCII",
            { { "models", json::array({ { { "value", "e" }, { "name", "Émeraude" } }, { { "value", "z" }, { "name", "zed" } } }) } },
            R"([{"id":"z","name":"zed"},{"id":"e","name":"Émeraude"}])" },
    };
    for (const auto& test : cases)
        EXPECT_EQ(listed(models_from_response(test.result)), test.expected) << test.name;
}

// These tests do not use launch(), so m_started stays empty and TearDown stops nothing here.
// Ending the agent is the job of the code under test, which expect_stopped() checks.
class CursorModelsTest : public tavrin_test::CursorFakeTest {
protected:
    std::expected<std::vector<CursorModel>, std::string> models()
    {
        auto listing = list_cursor_models(*m_state, m_project);
        return run_task(std::move(listing));
    }

    /// The agent's process is gone and the exit no longer lists it.
    void expect_stopped()
    {
        // The log must cover a single run, or the count is not one. A failed ASSERT leaves just
        // this helper; the calling test goes on.
        auto pids = logged("pid");
        ASSERT_EQ(pids.size(), 1u);
        int agent = pids[0].get<int>();
        // Polls up to 300 times 10 ms, about 3 seconds, and ends early once the process is gone.
        for (int i = 0; i < 300 && tavrin_test::process_alive(agent); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(tavrin_test::process_alive(agent));
        std::lock_guard lock(m_state->exit_processes->mutex);
        EXPECT_TRUE(m_state->exit_processes->by_pid.empty());
    }
};

TEST_F(CursorModelsTest, a_private_agent_in_the_folder_lists_its_models_and_is_stopped)
{
    // The fake sends Fast before Deep, so the expected order below can come from sorting alone.
    scenario({ { { "on", "cursor/list_available_models" },
        { "result", { { "models", json::array({ { { "value", "fast-1" }, { "name", "Fast" } }, { { "value", "deep-2" }, { "name", "Deep" } } }) } } } } });
    auto answer = models();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(listed(*answer), R"([{"id":"deep-2","name":"Deep"},{"id":"fast-1","name":"Fast"}])");
    EXPECT_EQ(logged("cwd")[0], m_project.string());
    auto lines = written();
    // Exactly two lines: the handshake has to come first, and listing opens no session.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["method"], "initialize");
    EXPECT_EQ(lines[1]["method"], "cursor/list_available_models");
    EXPECT_EQ(lines[1]["params"], json::object());
    expect_stopped();
}

TEST_F(CursorModelsTest, a_failed_request_or_set_up_answers_its_sentence_after_the_agent_stopped)
{
    struct Case {
        const char* name;
        json rule;
        const char* sentence;
    };
    // In the second case the handshake itself is refused, so the agent must be stopped on that
    // earlier way out as well.
    const std::vector<Case> cases {
        { "the request refused",
            { { "on", "cursor/list_available_models" }, { "error", { { "code", -32601 }, { "message", "Method not found" } } } }, "Method not found" },
        { "the set-up refused", { { "on", "initialize" }, { "error", { { "code", -32000 }, { "message", "Not today" } } } }, "Not today" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // expect_stopped() wants exactly one pid entry, so each case begins without the log of the
        // one before.
        std::filesystem::remove(m_log);
        scenario({ test.rule });
        auto answer = models();
        ASSERT_FALSE(answer);
        // The agent's sentence is searched for inside the error, which leaves room for other text
        // around it.
        EXPECT_NE(answer.error().find(test.sentence), std::string::npos) << answer.error();
        expect_stopped();
    }
}

TEST_F(CursorModelsTest, an_agent_that_never_answers_is_stopped_at_the_request_limit)
{
    // Lowered before models() runs, so the silent request gives up after half a second. The
    // wording of the error is left open here.
    m_state->timeouts.request_answer = 500ms;
    scenario({ { { "on", "cursor/list_available_models" }, { "silent", true } } });
    auto answer = models();
    ASSERT_FALSE(answer);
    expect_stopped();
}

TEST(CursorHelperRun, the_command_points_the_agent_at_private_folders)
{
    CursorRuntime runtime { "/opt/cursor/cursor-agent" };
    auto command = runtime.discovery_background("/work/run", "/tmp/run/config", "/tmp/run/data");
    EXPECT_EQ(command.program, "/opt/cursor/cursor-agent");
    EXPECT_TRUE(command.arguments.empty());
    EXPECT_EQ(command.working_directory, std::filesystem::path("/work/run"));
    // The child keeps the inherited environment; the variables below are changes on top of it.
    EXPECT_FALSE(command.clear_environment);
    using Change = std::pair<std::string, std::optional<std::string>>;
    // Comparing vectors also fixes the order of the changes. The check of environment_changes[2]
    // further down depends on CURSOR_AGENT_STORE being third.
    EXPECT_EQ(command.environment_changes,
        (std::vector<Change> { { "CURSOR_CONFIG_DIR", "/tmp/run/config" }, { "CURSOR_DATA_DIR", "/tmp/run/data" },
            { "CURSOR_AGENT_STORE", "/tmp/run/data/agent-store" }, { "CURSOR_AGENT_STORE_FILES_DIR", "/tmp/run/data/agent-store-files" },
            { "CURSOR_AGENT_STORE_DIR", "/tmp/run/data/agent-store-dir" } }));

    // Folder names that are not UTF-8 reach the child as their bytes and the argument as text.
    std::string odd = "/tmp/caf\xe9/data";
    auto raw = runtime.discovery_background("/w", "/c", odd);
    EXPECT_EQ(raw.environment_changes[2].second, odd + "/agent-store");
    // A lone byte E9 is not valid UTF-8, so the argument carries U+FFFD (bytes EF BF BD) in its
    // place, while a properly encoded é passes unchanged.
    EXPECT_EQ(runtime.discovery_workspace_argument("/tmp/caf\xe9"), "/tmp/caf\xef\xbf\xbd");
    EXPECT_EQ(runtime.discovery_workspace_argument("/tmp/café"), "/tmp/café");
}

}
}
