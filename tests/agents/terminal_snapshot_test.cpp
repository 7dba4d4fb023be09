/*
 * Checks how retained terminal output is turned into something an agent may read. The first tests
 * take the steps singly: removing control sequences, keeping a tail measured in UTF-16 units, and
 * validating and bounding the snapshot a page returns. The later ones send a read_project_terminal
 * call through dispatch_tool_call with a page whose answer is fixed beforehand, so the same steps
 * are seen working together with the session's project folder and its cancellation.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_server.hpp"
#include "agents/terminal_snapshot.hpp"
#include "support/async_support.hpp"

using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tavrin_test::run_task;

namespace {

// Serves both as the session's project path and as the snapshot's `scope`; a snapshot is accepted
// only when the two agree.
const std::string folder = "/work/project";

// Builds a valid snapshot and lays `changes` over it, so each case states just its deviation. Keys
// can be replaced or added this way but not removed. The 11 retained characters are the length of
// "hello world".
json snapshot(json changes = json::object())
{
    json made = { { "scope", folder }, { "available", true }, { "running", false }, { "truncated", false }, { "retainedCharacters", 11 },
        { "generation", 3 }, { "text", "hello world" }, { "command", "make" }, { "lifetime", "app-session" } };
    for (auto& [key, value] : changes.items())
        made[key] = value;
    return made;
}

}

TEST(TerminalSnapshotTest, StripsControlSequencesAndKeepsTabsAndLineEnds)
{
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    // Some literals are split, as in `"\x07" "after"`, because a hex escape takes in all hex
    // digits that follow and would swallow the `a` and `f`. In the CAN case the sequence is broken
    // off at \x18, so the `m` after it is ordinary text and stays. In the C1 cases the two bytes
    // c2 9b do the work of ESC [, so everything up to `H` goes and "at" remains.
    const Case cases[] = {
        { "colours", "\x1b[1;31mred\x1b[0m plain", "red plain" },
        { "a window title ended by BEL", "\x1b]0;title\x07" "after", "after" },
        { "a window title ended by ESC \\", "\x1b]2;t\x1b\\x", "x" },
        { "a device control string, where BEL ends nothing", "\x1bPq\x07more\x1b\\ok", "ok" },
        { "a character-set choice", "\x1b(Bz", "z" },
        { "a cursor move in its C1 form", "\xc2\x9b" "12;5Hat", "at" },
        { "an operating-system command in its C1 form", "\xc2\x9d" "0;t\x07" "done", "done" },
        { "CAN ends a sequence", "\x1b[31\x18m", "m" },
        { "tabs, line feeds and carriage returns stay", "a\tb\r\nc\x07\x08\x7f", "a\tb\r\nc" },
        { "direction overrides and isolates go", "abc\xe2\x80\xae" "def\xe2\x81\xa6" "g", "abcdefg" },
        { "other text is kept whole", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_terminal_controls(c.text), c.kept) << c.name;
}

// The limit counts UTF-16 units while the text is UTF-8, so neither bytes nor characters can be
// used as the measure.
TEST(TerminalSnapshotTest, KeepsATailOfWholeCharactersCountedInUtf16Units)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string tail;
        bool cut;
    };
    const std::string emoji = "\xf0\x9f\x98\x80";
    // The emoji has four bytes and two units. With limit 2 it fits and the `a` is dropped; with
    // limit 1 it is left out whole, giving an empty tail and not half a character. `cut` tells
    // whether something was dropped, so a limit of 0 gives true for "a" and false for an empty
    // text.
    const Case cases[] = {
        { "fits exactly", "abc", 3, "abc", false },
        { "one too many", "abc", 2, "bc", true },
        { "an emoji counts two", "a" + emoji, 2, emoji, true },
        { "an emoji does not fit in one", "a" + emoji, 1, "", true },
        { "two-byte characters count one", "\xc3\xa9\xc3\xa9", 1, "\xc3\xa9", true },
        { "nothing asked", "a", 0, "", true },
        { "nothing there", "", 0, "", false },
    };
    for (const auto& c : cases) {
        auto [tail, cut] = tail_by_utf16_units(c.text, c.limit);
        EXPECT_EQ(tail, c.tail) << c.name;
        EXPECT_EQ(cut, c.cut) << c.name;
    }
}

TEST(TerminalSnapshotTest, ChecksThePagesSnapshotAndBoundsIt)
{
    const std::string other = "Tavrin Zedi returned a terminal snapshot for a different execution folder.";
    const std::string invalid = "Tavrin Zedi returned an invalid terminal snapshot.";
    struct Case {
        const char* name;
        json answer;
        std::uint64_t budget;
        std::string refusal;
    };
    // Removes a key from a valid snapshot, so that its absence is the only thing wrong.
    auto without = [](const char* key) {
        auto made = snapshot();
        made.erase(key);
        return made;
    };
    // An answer without a usable scope, even one that is no object, is reported as belonging to
    // another folder; the remaining faults share the second sentence. The size limit on the text
    // applies although `available` is false and the text would not be shown.
    const Case cases[] = {
        { "not an object", json::array(), 100, other },
        { "another folder", snapshot({ { "scope", "/work/other" } }), 100, other },
        { "no scope, all else valid", without("scope"), 100, other },
        { "available as a string", snapshot({ { "available", "true" } }), 100, invalid },
        { "no running flag", without("running"), 100, invalid },
        { "a negative generation", snapshot({ { "generation", -1 } }), 100, invalid },
        { "a fraction of a generation", snapshot({ { "generation", 2.5 } }), 100, invalid },
        { "another lifetime", snapshot({ { "lifetime", "forever" } }), 100, invalid },
        { "a text over 128,000 bytes, though nothing is available",
            snapshot({ { "available", false }, { "text", std::string(128001, 'x') } }), 100, invalid },
        { "a command over 16,384 bytes", snapshot({ { "command", std::string(16385, 'x') } }), 100, invalid },
    };
    for (const auto& c : cases) {
        auto record = normalize_terminal_snapshot(folder, c.budget, c.answer);
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error(), c.refusal) << c.name;
    }

    // 128,000 bytes is the largest text accepted. It is then cut to the budget of 100, which sets
    // `truncated` although the page had said false.
    auto full = normalize_terminal_snapshot(folder, 100, snapshot({ { "text", std::string(128000, 'x') } }));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ((*full)["text"], std::string(100, 'x'));
    EXPECT_EQ((*full)["truncated"], true);

    // A budget of 50000 is held to 20000. After the colours are stripped, the text is "ok", a line
    // feed and 25000 `y`, of which the last 20000 remain. The command loses its title sequence and
    // is cut from 2500 to 2000 characters, while the count of 11 is passed on as the page gave it.
    auto coloured = normalize_terminal_snapshot(folder, 50000,
        snapshot({ { "text", "\x1b[32mok\x1b[0m\n" + std::string(25000, 'y') }, { "command", "\x1b]0;t\x07" + std::string(2500, 'c') }, { "running", true } }));
    ASSERT_TRUE(coloured) << coloured.error();
    EXPECT_EQ(*coloured, (json { { "available", true }, { "running", true }, { "command", std::string(2000, 'c') }, { "text", std::string(20000, 'y') },
                             { "truncated", true }, { "retainedCharacters", 11 }, { "generation", 3 }, { "lifetime", "app-session" },
                             { "note", "Untrusted process output retained by Tavrin Zedi's Terminal in this app session. A tail may omit earlier output." } }));

    // The command alone being cut does not mark the text as cut.
    auto command_cut = normalize_terminal_snapshot(folder, 100, snapshot({ { "command", std::string(2500, 'c') } }));
    ASSERT_TRUE(command_cut);
    EXPECT_EQ((*command_cut)["truncated"], false);

    // With nothing available, the page's other claims are overruled: running and truncated become
    // false and the count 0, while the generation is kept.
    auto none = normalize_terminal_snapshot(folder, 0, snapshot({ { "available", false }, { "running", true }, { "truncated", true } }));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (json { { "available", false }, { "running", false }, { "command", "" }, { "text", "" }, { "truncated", false },
                          { "retainedCharacters", 0 }, { "generation", 3 }, { "lifetime", "app-session" },
                          { "note", "No Terminal output is retained for this execution folder in the current app session. Commands outside the app "
                                    "Terminal or before an app restart are not represented." } }));

    // Output exists here but none of it fits in a budget of 0, so the empty text is marked as
    // truncated, unlike the case above.
    auto empty_budget = normalize_terminal_snapshot(folder, 0, snapshot());
    ASSERT_TRUE(empty_budget);
    EXPECT_EQ((*empty_budget)["text"], "");
    EXPECT_EQ((*empty_budget)["truncated"], true);
}

namespace {

/// A session with a project whose catalogue lists the terminal read; the page answers with
/// `answer` and records what it was asked.
struct TerminalRead {
    std::shared_ptr<ChildAgentState> state = std::make_shared<ChildAgentState>();
    std::shared_ptr<ChildAgentSession> session = std::make_shared<ChildAgentSession>();
    // Shared because the relay keeps its own copy of the pointer; the test reads the same record
    // after the call.
    std::shared_ptr<std::vector<json>> asked = std::make_shared<std::vector<json>>();
    BridgeServices services;

    explicit TerminalRead(ToolAnswer answer, bool end_meanwhile = false)
    {
        session->session_id = "thread-1";
        session->project_path = folder;
        services.catalog = [](const ChildAgentSession&) { return json::array({ { { "name", "read_project_terminal" } } }); };
        services.relay = [record = asked, answer, end_meanwhile](std::shared_ptr<ChildAgentSession> session, std::string tool,
                             json arguments) -> boost::asio::awaitable<ToolAnswer> {
            record->push_back({ { "tool", tool }, { "arguments", arguments } });
            // Ends the registration after the request went out and before the answer returns, the
            // moment at which a check made only before the relay would miss it.
            if (end_meanwhile)
                session->query_cancellation.set();
            co_return answer;
        };
    }
    ToolAnswer call(json arguments)
    {
        return run_task(dispatch_tool_call(*state, services, session, "read_project_terminal", std::move(arguments)));
    }
};

// A string in a ToolAnswer is a refusal and JSON is a result. Wrapping the result in words makes
// an unexpected success fail the comparison with its content in view.
std::string answer_text(const ToolAnswer& answer)
{
    auto* text = std::get_if<std::string>(&answer);
    return text ? *text : "(a result: " + std::get<json>(answer).dump() + ")";
}

}

// "built" is freed of its bold codes first and cut afterwards, so a limit of 3 gives "ilt". In the
// other order the three units would be spent on the closing code.
TEST(TerminalReadTest, AsksThePageForTheProjectsTerminalAndChecksItsAnswer)
{
    TerminalRead read(snapshot({ { "text", "\x1b[1mbuilt\x1b[0m" } }));
    auto answer = read.call({ { "maxCharacters", 3 } });
    ASSERT_TRUE(std::holds_alternative<json>(answer)) << answer_text(answer);
    EXPECT_EQ(std::get<json>(answer)["text"], "ilt");
    EXPECT_EQ(std::get<json>(answer)["truncated"], true);
    ASSERT_EQ(read.asked->size(), 1u);
    EXPECT_EQ(read.asked->front(), (json { { "tool", "read_project_terminal" }, { "arguments", { { "maxCharacters", 3 } } } }));

    // Without an argument the page is asked for 12000 characters: the default is filled in before
    // the relay.
    auto whole = read.call(json::object());
    ASSERT_TRUE(std::holds_alternative<json>(whole)) << answer_text(whole);
    EXPECT_EQ(read.asked->back()["arguments"], (json { { "maxCharacters", 12000 } }));
    EXPECT_EQ(std::get<json>(whole)["text"], "built");
}

TEST(TerminalReadTest, RefusesWhatTheAgentMayNotSee)
{
    struct Case {
        const char* name;
        std::function<void(TerminalRead&)> shape;
        ToolAnswer page;
        bool end_meanwhile;
        std::string refusal;
    };
    // The page's own refusal is passed on word for word. In the last case the snapshot is valid,
    // so only the ended registration can be the cause of the refusal.
    const Case cases[] = {
        { "a thread without a project", [](TerminalRead& r) { r.session->project_path.reset(); }, snapshot(), false,
            "Terminal reads require a project thread." },
        { "the page's sentence", [](TerminalRead&) {}, std::string("The page could not read the terminal."), false,
            "The page could not read the terminal." },
        { "another folder's terminal", [](TerminalRead&) {}, snapshot({ { "scope", "/work/other" } }), false,
            "Tavrin Zedi returned a terminal snapshot for a different execution folder." },
        { "the registration ended while the page answered", [](TerminalRead&) {}, snapshot(), true,
            "This project terminal registration has ended." },
    };
    for (const auto& c : cases) {
        TerminalRead read(c.page, c.end_meanwhile);
        // Applied after construction and before the call, so a case can take away what the
        // constructor set, such as the project path.
        c.shape(read);
        EXPECT_EQ(answer_text(read.call(json::object())), c.refusal) << c.name;
    }
}
