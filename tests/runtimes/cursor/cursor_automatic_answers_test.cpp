/*
 * Checks the answers given to a Cursor agent without asking a person: permission requests, decided
 * by the turn's permission level, and questions in unattended workflows. Small builders produce
 * the options and expected JSON, and a table pairs each request with its answer. An absent answer
 * means the request is left for the page.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_automatic_answers.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_automatic_answers_test {

using json = nlohmann::json;

// A null kind leaves the key out instead of storing null. The id is JSON rather than a string so
// that cases can pass a number.
json option(json kind, json id)
{
    json found = json::object();
    if (!kind.is_null())
        found["kind"] = kind;
    found["optionId"] = id;
    return found;
}

json selected(const std::string& id)
{
    // Each inner list is a pair starting with a string, which makes nlohmann build objects here
    // rather than arrays.
    return { { "outcome", { { "outcome", "selected" }, { "optionId", id } } } };
}

const json cancelled = { { "outcome", { { "outcome", "cancelled" } } } };

struct PermissionCase {
    const char* name;
    const char* permission;
    bool interactive;
    json params;
    // Empty when nothing is answered automatically, which differs from a cancelled outcome.
    std::optional<json> answer;
};

TEST(CursorAutomaticAnswersTest, permission_requests_are_answered_by_the_turns_level)
{
    json allow_once_then_always = { { "options", { option("allow_once", "once"), option("allow_always", "always"), option("reject_once", "no") } } };
    json allow_once_only = { { "options", { option("allow_once", "once") } } };
    json once_and_reject = { { "options", { option("allow_once", "once"), option("reject_once", "no") } } };
    json allow_only = { { "options", { option("allow_once", "once"), option("allow_always", "always") } } };
    json numeric_always = { { "options", { option("allow_always", 5), option("allow_once", "once") } } };
    json numeric_once = { { "options", { option("allow_once", 5) } } };
    json kindless = { { "options", { option(nullptr, "x"), "text", option("reject_always", "never") } } };
    json reject_both = { { "options", { option("reject_once", "no"), option("reject_always", "never") } } };

    // The level "full" looks for allow_always in a first pass and allow_once in a second; refusals
    // prefer reject_always to reject_once in the same way. In numeric_always the first pass meets
    // the id 5, which is not a string, and gives up, then the second finds "once". In numeric_once
    // the second pass fails as well, so the result is cancelled. Levels are case-sensitive: "Full"
    // is unknown and rejects.
    std::vector<PermissionCase> cases {
        { "full prefers allow_always whatever the order", "full", true, allow_once_then_always, selected("always") },
        { "full takes allow_once when alone", "full", true, allow_once_only, selected("once") },
        { "full without allow options cancels", "full", true, reject_both, cancelled },
        { "read-only rejects once", "read-only", true, once_and_reject, selected("no") },
        { "read-only prefers reject_always", "read-only", false, reject_both, selected("never") },
        { "read-only with only allow options cancels", "read-only", true, allow_only, cancelled },
        { "ask in an interactive turn asks the page", "ask", true, once_and_reject, std::nullopt },
        { "ask in an unattended turn rejects", "ask", false, once_and_reject, selected("no") },
        { "an unknown level rejects", "Full", true, once_and_reject, selected("no") },
        { "a number id ends the first pass, the second still selects", "full", true, numeric_always, selected("once") },
        { "a number id in the second pass cancels", "full", true, numeric_once, cancelled },
        { "options without kind or not objects are passed over", "read-only", true, kindless, selected("never") },
        { "params without options cancel", "full", true, json::object(), cancelled },
        { "options that are not an array cancel", "full", true, json { { "options", "x" } }, cancelled },
        { "params that are not an object cancel", "read-only", true, json::array(), cancelled },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(automatic_permission_result(entry.permission, entry.interactive, entry.params), entry.answer);
    }
}

TEST(CursorAutomaticAnswersTest, an_unattended_question_is_refused_with_its_id_unchanged)
{
    // The id must return with its own JSON type, or the caller could not match the reply to its
    // request. A null id stays in the reply as null.
    for (const json& id : { json(3), json("q-7"), json(nullptr) }) {
        auto refusal = unattended_question_error(id);
        EXPECT_EQ(refusal,
            (json { { "jsonrpc", "2.0" }, { "id", id },
                { "error", { { "code", -32000 }, { "message", "This unattended workflow cannot answer user questions. Run it manually." } } } }));
    }
}

}
}
