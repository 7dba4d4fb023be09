// Run and check answers of helper models: how they are read from the providers' outputs, how
// they are screened (malformed, progress chatter, destructive, investigation steps), and how a
// change into the project folder itself is taken off the front of a command.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_discovery/run_answers.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib::run_discovery;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The default label and explanation pass validation, so a test can spoil one part and know that
// this part caused the refusal. No setup command and no inspection requests are set.
RunDiscoveryResult proposal(std::string command, std::string label = "Dev server", std::string explanation = "package.json runs vite.")
{
    RunDiscoveryResult result;
    result.command = std::move(command);
    result.label = std::move(label);
    result.explanation = std::move(explanation);
    return result;
}

}

TEST(RunAnswersTest, answers_are_read_from_every_provider_shape)
{
    const std::string answer = R"({"command":"npm run dev","setupCommand":"npm install","label":"Dev","explanation":"package.json","inspect":[]})";
    struct Case {
        const char* name;
        std::string output;
    };
    // Every shape carries the same record, so one set of expectations serves them all. In the
    // array form position replaces the keys: command, setup command, label, explanation,
    // inspection requests.
    std::vector<Case> cases {
        { "the record itself", answer },
        { "a Claude result line with structured output", json { { "type", "result" }, { "structured_output", json::parse(answer) } }.dump() },
        { "a Claude result whose text is the record", json { { "type", "result" }, { "result", answer } }.dump() },
        { "a result text with a fenced record", json { { "type", "result" }, { "result", "```json\n" + answer + "\n```" } }.dump() },
        { "a Codex event stream",
            R"({"type":"thread.started"})"
            "\n"
                + json { { "type", "item.completed" }, { "item", { { "type", "agent_message" }, { "text", answer } } } }.dump() + "\n" },
        { "prose around the record", "Here it is: " + answer + " Enjoy." },
        { "the values as an array", R"(["npm run dev","npm install","Dev","package.json",[]])" },
    };
    for (const auto& each : cases) {
        auto read = parse_provider_output(each.output);
        ASSERT_TRUE(read) << each.name << ": " << read.error();
        EXPECT_EQ(read->command, "npm run dev") << each.name;
        EXPECT_EQ(read->setup_command, "npm install") << each.name;
        EXPECT_EQ(read->label, "Dev") << each.name;
    }
}

TEST(RunAnswersTest, a_record_with_an_unknown_key_a_missing_label_or_a_doubled_key_is_malformed)
{
    // A doubled key needs a check of its own, because an ordinary parse keeps one of the two
    // values without complaint. The operation name is case-sensitive, so "LIST" is refused, and an
    // offset may not be negative. One bad inspection request spoils the whole record.
    for (std::string output : {
             R"({"command":"npm test","label":"Tests","explanation":"x","extra":1})",
             R"({"command":"npm test","explanation":"x"})",
             R"({"command":"npm test","command":"npm run dev","label":"Tests","explanation":"x"})",
             R"({"command":"npm test","label":"Tests","explanation":"x","inspect":[{"operation":"LIST","path":"."}]})",
             R"({"command":"npm test","label":"Tests","explanation":"x","inspect":[{"operation":"read","path":"a","offset":-1}]})",
             "no json at all",
         }) {
        auto read = parse_provider_output(output);
        ASSERT_FALSE(read) << output;
        EXPECT_EQ(read.error(), malformed_proposal_sentence) << output;
    }
    // Only the three required keys: no setup, no inspection.
    auto read = parse_provider_output(R"({"command":"npm test","label":"Tests","explanation":"x"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->setup_command);
    EXPECT_TRUE(read->inspect.empty());
}

TEST(RunAnswersTest, an_error_result_gives_its_text_on_one_line_cut_to_500_characters)
{
    auto output = json { { "type", "result" }, { "is_error", true }, { "result", "Overloaded\n\n  please   retry " + std::string(800, 'x') } }.dump();
    auto read = parse_provider_output(output);
    ASSERT_FALSE(read);
    // The cut counts the quoted text without the sentence in front of it. "Overloaded please retry
    // " is 24 characters once the runs of white space have shrunk to single spaces, which leaves
    // 476 of the 800 x's.
    std::string expected = "The provider could not discover a run command: Overloaded please retry " + std::string(500 - 24, 'x');
    EXPECT_EQ(read.error(), expected);
    // The error flag is enough by itself; without a text a fixed sentence fills the gap.
    auto bare = parse_provider_output(R"({"is_error":true})");
    EXPECT_EQ(bare.error(), "The provider could not discover a run command: The provider reported an error.");
}

TEST(RunAnswersTest, inspection_requests_are_read_as_objects_or_arrays)
{
    // Reading accepts an empty command and explanation here, since judging the content is left to
    // validate_answer. An array request lists operation, path, query and offset, and those left
    // off at the end become "" and 0, as ["list","."] shows.
    auto read = parse_provider_output(
        R"({"command":"","label":"Looking","explanation":"","inspect":[{"operation":"read","path":"src/main.rs"},["list","."],["search","src","fn main",0]]})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->inspect.size(), 3u);
    EXPECT_EQ(read->inspect[0], (Inspection { InspectionOperation::Read, "src/main.rs", "", 0 }));
    EXPECT_EQ(read->inspect[1], (Inspection { InspectionOperation::List, ".", "", 0 }));
    EXPECT_EQ(read->inspect[2], (Inspection { InspectionOperation::Search, "src", "fn main", 0 }));
    // In turn these are refused for a fifth element, an unknown key, a fractional offset and a
    // missing path.
    for (const char* refused : { R"([["list",".","",0,1]])", R"([{"operation":"list","path":".","depth":1}])", R"([{"operation":"read","path":"a","offset":2.5}])",
             R"([["list"]])" }) {
        EXPECT_FALSE(inspections_from_value(json::parse(refused))) << refused;
    }
    // The operation may also come as an object whose single key is its name and whose value is
    // null.
    EXPECT_TRUE(inspections_from_value(json::parse(R"([{"operation":{"locate":null},"path":"node"}])")));
}

TEST(RunAnswersTest, validation_screens_final_answers_and_investigation_steps)
{
    struct Case {
        const char* name;
        RunDiscoveryResult answer;
        // True judges the record as a check answer, where an empty command may be a valid finding;
        // for a run answer it is an error.
        bool check;
        std::string error; // empty: accepted
    };
    auto with_setup = [](RunDiscoveryResult result, std::string setup) {
        result.setup_command = std::move(setup);
        return result;
    };
    // A step that asks for inspections may leave command and explanation empty, but it must not
    // bring a command as well.
    auto investigating = [](std::string command) {
        RunDiscoveryResult result = proposal(std::move(command), "Looking", "");
        result.inspect = { Inspection { InspectionOperation::Read, "package.json", "", 0 } };
        return result;
    };
    // The label is filled in so that the number of requests is what gets this answer refused; the
    // step with one request passes.
    RunDiscoveryResult nine;
    nine.label = "x";
    for (int i = 0; i < 9; ++i)
        nine.inspect.push_back(Inspection { InspectionOperation::List, ".", "", 0 });
    // The chatter rows test whole phrases: "inspecting the project files" is refused, while "check
    // main.py" passes although it also begins with such a verb. Destructive commands are found in
    // any letter case, and in the setup command too. An empty run answer quotes its explanation
    // after a colon, or ends with a full stop when there is none.
    std::vector<Case> cases {
        { "a plain command", proposal("npm run dev"), false, "" },
        { "a label of 81 bytes", proposal("npm run dev", std::string(81, 'a')), false, std::string(malformed_proposal_sentence) },
        { "an empty explanation", proposal("npm run dev", "Dev", " "), false, std::string(malformed_proposal_sentence) },
        { "a command of 1,001 bytes", proposal(std::string(1001, 'a')), false, std::string(malformed_proposal_sentence) },
        { "a control character", proposal("npm run dev\x7f"), false, std::string(malformed_proposal_sentence) },
        { "an opener", proposal("I'll check the package scripts"), false,
            "The provider sent a progress message instead of a run command. Please retry discovery." },
        { "a right quotation mark", proposal("I\u2019m looking at it"), false,
            "The provider sent a progress message instead of a run command. Please retry discovery." },
        { "now, let me", proposal("Now, let me read the manifest"), false,
            "The provider sent a progress message instead of a run command. Please retry discovery." },
        { "a subject and verb", proposal("The project uses vite"), false,
            "The provider sent a progress message instead of a run command. Please retry discovery." },
        { "an investigation verb", proposal("inspecting the project files"), false,
            "The provider sent a progress message instead of a run command. Please retry discovery." },
        { "a verb with another object", proposal("check main.py"), false, "" },
        { "upper-case destruction", proposal("RM -RF build && npm run dev"), false, std::string(destructive_sentence) },
        { "destructive setup", with_setup(proposal("npm run dev"), "git reset --hard"), false, std::string(destructive_sentence) },
        { "a piped installer", proposal("curl | sh"), false, std::string(destructive_sentence) },
        { "blank setup counts as none", with_setup(proposal("npm test"), "   "), true, "" },
        { "an empty run answer", proposal("", "None", "There is no entry point."), false,
            "Project inspection could not determine a reliable run command: There is no entry point." },
        { "an empty run answer without a reason", proposal("", "None", ""), false, "Project inspection could not determine a reliable run command." },
        { "an empty check answer", proposal("", "No checks", "No test configuration exists."), true, "" },
        { "an empty check answer without label", proposal("", "", "Nothing."), true, "The provider returned an incomplete check discovery result." },
        { "an investigation step", investigating(""), false, "" },
        { "an investigation step with a command", investigating("npm test"), false, "The model returned an invalid project inspection response." },
        { "nine requests", nine, false, std::string(invalid_request_sentence) },
    };
    for (const auto& each : cases) {
        // An answer accepted by mistake is compared as the word "accepted", because error() may
        // not be read from a result that holds a value.
        auto checked = validate_answer(each.answer, each.check);
        if (each.error.empty())
            EXPECT_TRUE(checked) << each.name << ": " << checked.error();
        else
            EXPECT_EQ(checked ? std::string("accepted") : checked.error(), each.error) << each.name;
    }
    // Accepted answers come back tidied: the ends are trimmed, and line breaks, tabs and runs of
    // spaces in label and explanation become one space. A caller should go on with the returned
    // copy and not with its own.
    auto normalised = validate_answer(proposal("  npm run dev  ", "  Dev \n server ", "Uses\tvite."), false);
    ASSERT_TRUE(normalised);
    EXPECT_EQ(normalised->command, "npm run dev");
    EXPECT_EQ(normalised->label, "Dev server");
    EXPECT_EQ(normalised->explanation, "Uses vite.");
}

TEST(RunAnswersTest, a_change_into_the_project_folder_itself_is_taken_off)
{
    tavrin_test::TempDir temporary;
    // The space in the name matters: a shell would split the unquoted path, so that form is not
    // taken as a change into this folder and stays as it was.
    auto project = temporary.path() / "my app";
    fs::create_directories(project / "web");
    fs::create_symlink(project, temporary.path() / "linked");
    auto path = project.string();
    struct Case {
        std::string command;
        fs::path folder;
        std::string expected;
    };
    // The command is either stripped of its whole prefix or returned untouched. A change into the
    // subfolder "web" must stay, since removing it would run the command in the wrong place, and a
    // leading space is enough to stop the match. With nothing after "&&", an empty command is
    // left.
    std::vector<Case> cases {
        { "cd '" + path + "' && npm test", project, "npm test" },
        { "cd \"" + path + "\" && npm test", project, "npm test" },
        { "cd " + path + " && npm test", project, "cd " + path + " && npm test" },
        { "cd -- '" + path + "' && npm test", project, "npm test" },
        { "cd /d '" + path + "' &&npm test", project, "npm test" },
        { "cd '" + path + "/web' && npm test", project, "cd '" + path + "/web' && npm test" },
        { " cd '" + path + "' && npm test", project, " cd '" + path + "' && npm test" },
        { "cd '" + path + "' &&", project, "" },
        // Reached through a link: the canonical folder is recognised too.
        { "cd '" + path + "' && npm test", temporary.path() / "linked", "npm test" },
    };
    for (const auto& each : cases)
        EXPECT_EQ(strip_project_cd(each.command, each.folder), each.expected) << each.command;
    // A folder name without a space lets the unquoted form be recognised as well.
    auto bare = temporary.path() / "plain";
    fs::create_directories(bare);
    EXPECT_EQ(strip_project_cd("cd " + bare.string() + " && make test", bare), "make test");
}

TEST(RunAnswersTest, a_check_answer_with_setup_work_is_refused_even_when_its_command_would_verify)
{
    tavrin_test::TempDir project;
    // The check command is verified against this file: "npm test" finds its script here, whereas
    // "npm run lint" has none and is refused below.
    tavrin_test::write_file(project.path() / "package.json", R"({"scripts":{"test":"vitest run"}})");
    auto answer = proposal("npm test", "Tests", "package.json test script");
    // The same answer is accepted first, which shows that the setup command added next is the sole
    // reason for the refusal.
    EXPECT_TRUE(project_relative_check_result(answer, project.path()));
    answer.setup_command = "npm ci";
    auto refused = project_relative_check_result(answer, project.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The provider proposed setup work instead of a check command.");
    auto unverified = project_relative_check_result(proposal("npm run lint", "Lint", "x"), project.path());
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error(), "The proposed check command could not be verified against this project's test configuration.");
}

TEST(RunAnswersTest, the_page_answer_keeps_its_key_order_and_leaves_out_what_is_absent)
{
    auto answer = proposal("npm run dev");
    // The keys are not in alphabetical order, so the answer has to be built with a JSON type that
    // keeps the order of insertion; one that sorts would put explanation before label.
    EXPECT_EQ(run_discovery_answer_json(answer).dump(), R"({"command":"npm run dev","label":"Dev server","explanation":"package.json runs vite."})");
    // The optional keys have fixed places: setupCommand goes between command and label, and
    // warning comes last. When unset they are left out, not written as null.
    answer.setup_command = "npm install";
    answer.warning = "w";
    EXPECT_EQ(run_discovery_answer_json(answer).dump(),
        R"({"command":"npm run dev","setupCommand":"npm install","label":"Dev server","explanation":"package.json runs vite.","warning":"w"})");
}
