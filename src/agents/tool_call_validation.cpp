/*
 * Checks the arguments of an agent's tool call before it is carried out and answers a refusal as a
 * sentence the agent can act on. validate_tool_call picks the check by tool name; each check tests
 * its arguments in turn and returns at the first failure, so the order of tests decides which
 * sentence is seen. Small helpers cover what several tools share, such as child ids, message texts
 * and request keys. Nothing is changed or stored: the approved destinations and the thread's
 * children are passed in, and the arguments are only read.
 */
#include "agents/tool_call_validation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agents/session_options.hpp"
#include "language_tools/language_query.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::agents {

using json = nlohmann::json;

namespace {

// These four are compared with string sizes, so they count bytes of UTF-8 and not characters.
constexpr std::size_t message_limit = 16384;
constexpr std::size_t command_limit = 16384;
constexpr std::size_t prompt_limit = 32768;
constexpr std::size_t commit_message_limit = 32000;
// Equals the cap that normalize_terminal_snapshot puts on the text; raising only this one would
// accept budgets that are then silently lowered.
constexpr std::uint64_t terminal_limit = 20000;

using Check = std::expected<void, std::string>;

// Lets a check return a plain sentence as its failure; an empty `Check {}` means the arguments
// passed.
Check refuse(std::string sentence)
{
    return std::unexpected(std::move(sentence));
}

// Refuses surplus keys only. An empty object passes, so a key that must be present needs its own
// test.
bool only_keys(const json& arguments, std::initializer_list<std::string_view> allowed)
{
    for (const auto& [key, value] : arguments.items()) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known)
            return false;
    }
    return true;
}

/// The text of `key`, empty when absent or not a string.
std::string_view text_of(const json& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return {};
    // The view points into `arguments` and is valid only as long as that object lives unchanged.
    return found->get_ref<const std::string&>();
}

// Looks for the C0 range, DEL and the C1 range, tab and line feed included. It works on decoded
// characters, so the continuation bytes of an ordinary UTF-8 letter are not mistaken for C1
// controls.
bool has_control_character(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (character < 0x20 || (character >= 0x7F && character <= 0x9F))
            return true;
        // Moves on by at least one byte, so the loop ends even if a decode reports no length.
        offset += length == 0 ? 1 : length;
    }
    return false;
}

/// A JSON number with no fraction, within `least`..`most`.
bool whole_number_within(const json& value, double least, double most)
{
    if (!value.is_number())
        return false;
    double number = value.get<double>();
    // The cast drops the fraction: 2.5 becomes 2 and no longer matches, while 3.0 passes as a
    // whole number. Both bounds are inclusive.
    return number == static_cast<double>(static_cast<long long>(number)) && number >= least && number <= most;
}

// Shared by the messages to a child and to the parent. A text of white space alone counts as
// empty, but the length is taken from the untrimmed text.
Check message_text(const json& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return refuse(fmt::format("`{}` is required and must be a string.", key));
    const auto& text = found->get_ref<const std::string&>();
    if (utf8::trim_white_space(text).empty())
        return refuse(fmt::format("`{}` cannot be empty.", key));
    if (text.size() > message_limit)
        return refuse(fmt::format("`{}` is too long ({} bytes); the limit is {}. Summarize, or point at files in the workspace.", key,
            text.size(), message_limit));
    return {};
}

// The key is optional, so its absence passes; once given, even an empty string is refused.
Check request_key(const json& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end())
        return {};
    if (!found->is_string())
        return refuse(fmt::format("`{}` must be a string.", key));
    const auto& text = found->get_ref<const std::string&>();
    bool valid = !text.empty() && text.size() <= 80;
    // Going by unsigned bytes, each byte of a non-ASCII character is above 0x7F and fails.
    // "turn-7:a" passes, "turn 7" fails on the space.
    for (unsigned char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':'
            || c == '-';
        valid = valid && allowed;
    }
    if (!valid)
        return refuse(fmt::format("`{}` must contain 1\u201380 ASCII letters, digits, underscores, dots, colons or hyphens.", key));
    return {};
}

// Limits a tool to children spawned from the calling thread. A `childId` that is not a string
// reads as empty and gets the same sentence as a missing one.
Check child_reference(const json& arguments, const std::set<std::string>& children)
{
    auto child = text_of(arguments, "childId");
    if (child.empty())
        return refuse("`childId` is required.");
    // The copy is needed because a `std::set<std::string>` with its default ordering cannot be
    // searched by a view.
    if (!children.contains(std::string(child)))
        return refuse(fmt::format("`{}` was not spawned from this thread.", child));
    return {};
}

// Checks the destination first, since the rules for `reasoningEffort` further down depend on the
// target found here.
Check spawn_agent(const std::vector<ChildAgentTarget>& targets, const json& arguments)
{
    // Named on its own so that the agent learns which tool to use for it instead.
    if (arguments.contains("autoCompactTokens"))
        return refuse("`autoCompactTokens` belongs to the user-approved destination policy; use propose_agent_settings to request a different "
                      "child compaction window.");
    auto target_id = text_of(arguments, "target");
    if (target_id.empty())
        return refuse("`target` is required: name one of the approved destinations.");
    const auto* target = find_destination(targets, target_id);
    if (!target) {
        // Lists the approved ids in the refusal, so the agent can correct its call: targets "a"
        // and "b" give "a, b".
        std::string allowed;
        for (const auto& candidate : targets)
            allowed += (allowed.empty() ? "" : ", ") + candidate.id;
        return refuse(fmt::format("`{}` is not an approved destination for this thread. Allowed: {}.", target_id, allowed));
    }
    auto prompt = text_of(arguments, "prompt");
    if (utf8::trim_white_space(prompt).empty())
        return refuse("`prompt` is required and must describe the child's whole task.");
    if (prompt.size() > prompt_limit)
        return refuse(fmt::format("`prompt` is too long ({} bytes); the limit is {}.", prompt.size(), prompt_limit));
    if (text_of(arguments, "title").size() > 200)
        return refuse("`title` is limited to 200 bytes.");
    auto effort = arguments.find("reasoningEffort");
    // Without an explicit level there is nothing left to check; the two rules below apply only to
    // a level the agent chose itself.
    if (effort == arguments.end())
        return {};
    if (!effort->is_string())
        return refuse("`reasoningEffort` must be a named reasoning level.");
    if (target->reasoning_mode != "agent")
        return refuse("`reasoningEffort` may only be chosen for destinations where the user enabled \u2018Main agent decides\u2019.");
    auto rank = effort_rank(effort->get_ref<const std::string&>());
    if (!rank)
        return refuse(fmt::format("`{}` is not a supported reasoning level.", effort->get_ref<const std::string&>()));
    // With the ceiling "high" (rank 2), "medium" (1) and "high" pass and "xhigh" (3) is refused. A
    // ceiling that is no known level has no rank and refuses every choice.
    auto ceiling = effort_rank(target->reasoning_max_effort);
    if (!ceiling || *rank > *ceiling)
        return refuse(fmt::format("`reasoningEffort` exceeds the user\u2019s `{}` ceiling for `{}`.", target->reasoning_max_effort, target->id));
    return {};
}

// The timeout is optional, and the child is checked before it.
Check collect_agent(const json& arguments, const std::set<std::string>& children)
{
    if (auto checked = child_reference(arguments, children); !checked)
        return checked;
    auto timeout = arguments.find("timeoutSeconds");
    if (timeout == arguments.end())
        return {};
    if (!timeout->is_number())
        return refuse("`timeoutSeconds` must be a number.");
    double seconds = timeout->get<double>();
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    // Fractions such as 2.5 are allowed.
    if (!(seconds >= 1 && seconds <= 45))
        return refuse("`timeoutSeconds` must be between 1 and 45.");
    return {};
}

Check accept_agent(const json& arguments, const std::set<std::string>& children)
{
    // Comes first, so a misspelt key is reported as such and not as a missing `reviewToken`.
    if (!only_keys(arguments, { "childId", "reviewToken", "note" }))
        return refuse("`accept_agent` accepts only `childId`, `reviewToken`, `note`.");
    if (auto checked = child_reference(arguments, children); !checked)
        return checked;
    auto token = arguments.find("reviewToken");
    if (token == arguments.end() || !token->is_string())
        return refuse("Collect the finished result first, then pass its `reviewToken`.");
    const auto& text = token->get_ref<const std::string&>();
    // Only the form of the token is tested here: not blank, at most 512 bytes, no control
    // characters. Whether it matches the child's result is not decided at this point.
    if (utf8::trim_white_space(text).empty() || text.size() > 512 || has_control_character(text))
        return refuse("`reviewToken` must be the exact token from the collected result.");
    auto note = arguments.find("note");
    if (note == arguments.end())
        return {};
    if (!note->is_string())
        return refuse("`note` must be a string.");
    if (note->get_ref<const std::string&>().size() > 1600)
        return refuse("`note` is limited to 1600 bytes.");
    return {};
}

// Requires a known child and a message; the request key and the reply reference are optional.
Check send_agent_message(const json& arguments, const std::set<std::string>& children)
{
    if (!only_keys(arguments, { "childId", "message", "replyTo", "clientRequestId" }))
        return refuse("`send_agent_message` accepts only `childId`, `message`, `replyTo`, `clientRequestId`.");
    if (auto checked = child_reference(arguments, children); !checked)
        return checked;
    if (auto checked = message_text(arguments, "message"); !checked)
        return checked;
    if (auto checked = request_key(arguments, "clientRequestId"); !checked)
        return checked;
    auto reply = arguments.find("replyTo");
    if (reply == arguments.end())
        return {};
    bool valid = reply->is_string();
    if (valid) {
        const auto& text = reply->get_ref<const std::string&>();
        // An "m" followed by one to eleven digits: "m3" passes; "m", "M3" and "m3a" do not. The
        // size test comes first, so `front` is not called on an empty string.
        valid = text.size() >= 2 && text.size() <= 12 && text.front() == 'm';
        for (std::size_t i = 1; valid && i < text.size(); ++i)
            valid = text[i] >= '0' && text[i] <= '9';
    }
    if (!valid)
        return refuse("`replyTo` must be a message id such as m3.");
    return {};
}

// Serves two kinds of read: one child by `childId`, or the roster by pages when no child is named.
// That is why child_reference, which demands an id, is not used here.
Check agent_status(const json& arguments, const std::set<std::string>& children)
{
    if (!only_keys(arguments, { "childId", "cursor", "guidanceOffset" }))
        return refuse("`agent_status` accepts `childId`, roster `cursor`, or focused `guidanceOffset`.");
    auto child = arguments.find("childId");
    if (child != arguments.end()) {
        bool valid = child->is_string() && child->get_ref<const std::string&>().size() <= 200
            && !utf8::trim_white_space(child->get_ref<const std::string&>()).empty();
        if (!valid)
            return refuse("`childId` must identify one child conversation.");
    }
    if (auto cursor = arguments.find("cursor"); cursor != arguments.end()) {
        bool valid = cursor->is_string() && !utf8::trim_white_space(cursor->get_ref<const std::string&>()).empty()
            && cursor->get_ref<const std::string&>().size() <= 512 && !has_control_character(cursor->get_ref<const std::string&>());
        if (!valid)
            return refuse("`cursor` must be a status-page cursor of at most 512 bytes.");
        // A cursor belongs to the roster, so it cannot be joined with a single child.
        if (child != arguments.end())
            return refuse("Read one child with `childId`, or page the roster with `cursor`, but not both.");
    }
    if (auto offset = arguments.find("guidanceOffset"); offset != arguments.end()) {
        // Stricter than whole_number_within alone: the JSON value must be of an integer type, so 5
        // passes and 5.0 does not.
        bool valid = child != arguments.end() && (offset->is_number_integer() || offset->is_number_unsigned())
            && whole_number_within(*offset, 0, 1000000);
        if (!valid)
            return refuse("`guidanceOffset` requires childId and a whole number from 0 to 1000000.");
    }
    // By now `childId` is either absent or a string that is not blank, so an empty text here means
    // that no child was named.
    auto child_text = text_of(arguments, "childId");
    if (!child_text.empty() && !children.contains(std::string(child_text)))
        return refuse(fmt::format("`{}` was not spawned from this thread.", child_text));
    return {};
}

Check message_parent(const json& arguments)
{
    if (!only_keys(arguments, { "message", "kind", "clientRequestId" }))
        return refuse("`message_parent` accepts only `message`, `kind` and `clientRequestId`.");
    if (auto checked = message_text(arguments, "message"); !checked)
        return checked;
    if (auto checked = request_key(arguments, "clientRequestId"); !checked)
        return checked;
    // Comparing the JSON value itself also refuses a kind that is not a string, as it equals
    // neither word.
    if (auto kind = arguments.find("kind"); kind != arguments.end() && *kind != "question" && *kind != "update")
        return refuse("`kind` must be `question` or `update`.");
    return {};
}

Check read_parent_messages(const json& arguments)
{
    if (!only_keys(arguments, { "replayKey", "waitSeconds" }))
        return refuse("`read_parent_messages` accepts only `waitSeconds` and `replayKey`.");
    // The replay key follows the same rules as `clientRequestId` in the two sending tools.
    if (auto checked = request_key(arguments, "replayKey"); !checked)
        return checked;
    if (auto wait = arguments.find("waitSeconds"); wait != arguments.end()) {
        if (!wait->is_number())
            return refuse("`waitSeconds` must be a number.");
        double seconds = wait->get<double>();
        // Zero is allowed here, unlike the lower bound of 1 in collect_agent; NaN is refused by
        // the same negated form.
        if (!(seconds >= 0 && seconds <= 30))
            return refuse("`waitSeconds` must be between 0 and 30.");
    }
    return {};
}

Check propose_agent_settings(const json& arguments)
{
    if (!only_keys(arguments, { "reason", "enabled", "targets", "maxConcurrent", "crossProviderEnabled" }))
        return refuse("The settings proposal contains an unsupported property; autoCompactTokens must be set on each proposed destination.");
    // Trimmed before it is measured, so white space around the reason does not count towards the
    // 400 bytes.
    auto reason = utf8::trim_white_space(text_of(arguments, "reason"));
    if (reason.empty() || reason.size() > 400)
        return refuse("`reason` is required and limited to 400 bytes.");
    for (const char* flag : { "enabled", "crossProviderEnabled" })
        if (auto value = arguments.find(flag); value != arguments.end() && !value->is_boolean())
            return refuse(fmt::format("`{}` must be true or false.", flag));
    if (auto limit = arguments.find("maxConcurrent"); limit != arguments.end()) {
        // A count: a negative number is no more a count than a fraction is.
        bool count = limit->is_number_unsigned() || (limit->is_number_integer() && limit->get<std::int64_t>() >= 0);
        if (!count)
            return refuse("`maxConcurrent` must be an integer.");
        // Read as unsigned only after negatives are ruled out; otherwise -1 would wrap round to a
        // huge number.
        auto value = limit->get<std::uint64_t>();
        if (value < 1 || value > 24)
            return refuse("`maxConcurrent` must be between 1 and 24.");
    }
    // The crew is optional: a proposal may change just the switches or the limit.
    auto crew = arguments.find("targets");
    if (crew == arguments.end())
        return {};
    // The properties a proposed destination may carry; a new one must be added here as well, or
    // proposals using it are refused before they are decoded.
    static constexpr std::array<std::string_view, 9> target_keys { "id", "provider", "model", "label", "description", "reasoningMode",
        "reasoningEffort", "reasoningMaxEffort", "autoCompactTokens" };
    // Looks only at keys. A crew that is no array, or an element that is no object, passes through
    // this loop and is left to the decoder below.
    if (crew->is_array())
        for (const auto& element : *crew)
            if (element.is_object())
                for (const auto& [key, value] : element.items())
                    if (std::find(target_keys.begin(), target_keys.end(), key) == target_keys.end())
                        return refuse("The proposed crew contains an unsupported destination property.");
    auto read = argument_decoding::Decoder<std::vector<ChildAgentTarget>>::decode(*crew);
    if (!read)
        return refuse(fmt::format("The proposed crew is invalid: {}", read.error()));
    // The decoded destinations must still pass validate_targets, whose answer becomes the result
    // of the whole check.
    return validate_targets(*read);
}

// `missing` is the sentence for an absent key; a null pointer makes the key optional. An empty
// string passes, as the command tools take it as the wish to clear the button.
Check command_text(const json& arguments, const char* key, const char* missing)
{
    auto value = arguments.find(key);
    if (value == arguments.end()) {
        if (missing)
            return refuse(missing);
        return {};
    }
    if (!value->is_string())
        return refuse(fmt::format("`{}` must be a string.", key));
    auto size = value->get_ref<const std::string&>().size();
    if (size > command_limit)
        return refuse(fmt::format("`{}` is too long ({} bytes); the limit is {}.", key, size, command_limit));
    return {};
}

// Only `command` must be present. `setupCommand` has the same type and length rules but may be
// left out, hence the null pointer.
Check set_project_run_command(const json& arguments)
{
    if (auto checked = command_text(arguments, "command", "`command` is required; pass an empty string to clear the Run button."); !checked)
        return checked;
    if (auto checked = command_text(arguments, "setupCommand", nullptr); !checked)
        return checked;
    if (auto label = arguments.find("label"); label != arguments.end()) {
        if (!label->is_string())
            return refuse("`label` must be a string.");
        if (label->get_ref<const std::string&>().size() > 320)
            return refuse("`label` is limited to 320 bytes.");
    }
    if (auto run = arguments.find("run"); run != arguments.end() && !run->is_boolean())
        return refuse("`run` must be true or false.");
    return {};
}

Check set_project_check_command(const json& arguments)
{
    // Tested before the key list, so a call without `command` hears about that first, even when it
    // also has surplus keys.
    if (auto checked = command_text(arguments, "command", "`command` is required; pass an empty string to clear the Checks button."); !checked)
        return checked;
    if (!only_keys(arguments, { "command" }))
        return refuse("The Checks command tool accepts only `command`.");
    return {};
}

// Used for both messages of set_commit_message; `required` decides only what an absent key means.
// A value that is present must be text in either case.
Check commit_text(const json& arguments, const char* key, bool required)
{
    auto value = arguments.find(key);
    if (value == arguments.end() && !required)
        return {};
    if (value == arguments.end() || !value->is_string())
        return refuse("Commit messages must be text.");
    const auto& text = value->get_ref<const std::string&>();
    // The size is in bytes: 8000 characters of four bytes each just fit into 32000. A NUL inside
    // the text is refused as well.
    if (text.size() > commit_message_limit || utf8::trim_white_space(text).empty() || text.find('\0') != std::string::npos)
        return refuse("Commit messages must be nonempty and at most 8000 characters.");
    return {};
}

Check set_commit_message(const json& arguments)
{
    if (!only_keys(arguments, { "stagedMessage", "message", "token" }))
        return refuse("Unsupported commit-message argument.");
    auto token = text_of(arguments, "token");
    // The token is 64 hexadecimal digits in either case. A missing or non-string token reads as
    // empty, has size 0 and gets the same sentence.
    bool valid = token.size() == 64;
    for (char c : token)
        valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!valid)
        return refuse("Use the exact token from get_commit_message_context.");
    if (auto checked = commit_text(arguments, "message", true); !checked)
        return checked;
    // The staged message comes last and may be absent, but if given it must meet the same rules as
    // the main one.
    return commit_text(arguments, "stagedMessage", false);
}

Check read_project_terminal(const json& arguments)
{
    bool valid = only_keys(arguments, { "maxCharacters" });
    // The limit is optional. It goes through whole_number_within, so 500 and 500.0 both pass,
    // while 0 and 20001 are refused.
    if (auto limit = arguments.find("maxCharacters"); valid && limit != arguments.end())
        valid = whole_number_within(*limit, 1, static_cast<double>(terminal_limit));
    if (!valid)
        return refuse(fmt::format("Terminal reads accept only maxCharacters, an integer from 1 to {}.", terminal_limit));
    return {};
}

// An exact, case-sensitive match against the curated list. The status and install tools both rely
// on it, so an id added here becomes acceptable to both.
bool is_language_tool_id(std::string_view id)
{
    for (const char* known : { "typescript", "python", "php", "web", "yaml", "rust", "go", "cpp", "csharp", "swift", "java", "kotlin", "lua",
             "ruby", "bash", "docker", "svelte", "astro", "solidity", "toml", "markdown", "dart", "zig", "terraform", "vue" })
        if (id == known)
            return true;
    return false;
}

Check language_tools_status(const json& arguments)
{
    // One sentence answers every failure of this tool, as it describes the whole set of accepted
    // arguments.
    auto refusal = [] {
        return refuse("Language-tool status accepts curated id, project-relative file path, fullCatalog, and verify. fullCatalog cannot be "
                      "combined with a filter or verify.");
    };
    if (!only_keys(arguments, { "id", "path", "verify", "fullCatalog" }))
        return refusal();
    if (auto id = arguments.find("id"); id != arguments.end() && !(id->is_string() && is_language_tool_id(id->get_ref<const std::string&>())))
        return refusal();
    if (auto path = arguments.find("path");
        path != arguments.end() && !(path->is_string() && is_safe_project_path(path->get_ref<const std::string&>())))
        return refusal();
    for (const char* flag : { "fullCatalog", "verify" })
        if (auto value = arguments.find(flag); value != arguments.end() && !value->is_boolean())
            return refusal();
    // Must follow the boolean tests above, because `value` throws when the stored value has
    // another type. An explicit `fullCatalog` of false may be combined with a path or `verify`;
    // only true excludes them.
    if (arguments.value("fullCatalog", false) && (arguments.contains("id") || arguments.contains("path") || arguments.value("verify", false)))
        return refusal();
    return {};
}

// Works in stages: keys, path and operation first, then the query and its filters through
// language_queries, and last the position, whose rule depends on the operation.
Check language_tool_query(const json& arguments)
{
    bool valid = only_keys(arguments, { "path", "line", "column", "operation", "maxResults", "pathFilter", "nameFilter" });
    auto path = text_of(arguments, "path");
    valid = valid && !utf8::trim_white_space(path).empty() && path.size() <= 4096;
    auto operation = text_of(arguments, "operation");
    valid = valid && (operation == "hover" || operation == "symbols" || operation == "definition" || operation == "references");
    if (!valid)
        return refuse("Language queries accept operation, project-relative path, one-based line/column, maxResults, pathFilter and "
                      "symbols-only nameFilter.");
    auto query = language_queries::invalid_query_arguments(language_queries::read_query(arguments));
    if (!query)
        return refuse(query.error());
    if (auto filters = language_queries::validate_filters(*query); !filters)
        return refuse(filters.error());
    // Symbols belong to the file as a whole, so a position is refused here rather than ignored.
    if (operation == "symbols") {
        if (arguments.contains("line") || arguments.contains("column"))
            return refuse("File symbols accepts no line or column.");
        return {};
    }
    for (const char* key : { "line", "column" }) {
        auto value = arguments.find(key);
        // Both are required for hover, definition and references. Positions count from one, so 0
        // is refused, as is a fraction.
        if (value == arguments.end() || !whole_number_within(*value, 1, 4294967295.0))
            return refuse("This language query requires one-based line and UTF-16 column.");
    }
    return {};
}

}

// Judges the text of the path alone and does not touch the file system, so it says nothing about
// whether the file exists or where a link leads.
bool is_safe_project_path(std::string_view path)
{
    if (utf8::trim_white_space(path).empty() || path.size() > 4096)
        return false;
    // Refusing the backslash leaves "/" as the only separator, so "..\x" cannot hide a parent step
    // from the loop below. The colon rules out drive prefixes such as "C:". `front` may be called
    // because a blank path has already been refused.
    if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos || path.front() == '/')
        return false;
    bool first = true;
    std::size_t start = 0;
    // Runs while `start` is at most the size, so a path ending in "/" gives one last empty
    // component, which is skipped just as in "a//b".
    while (start <= path.size()) {
        auto end = path.find('/', start);
        auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!component.empty()) {
            // Refused at any depth, so "src/../x" fails even though it would stay inside the
            // project.
            if (component == "..")
                return false;
            // Only a leading "." is refused: "./src" fails, "src/./x" passes.
            if (component == "." && first)
                return false;
            if (component != ".")
                first = false;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

// The rank is the position in the list, from 0 for "low" to 5 for "ultra". spawn_agent compares
// ranks, so the list must stay in rising order. Names must match exactly.
std::optional<int> effort_rank(std::string_view level)
{
    static constexpr std::array<std::string_view, 6> levels { "low", "medium", "high", "xhigh", "max", "ultra" };
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] == level)
            return static_cast<int>(i);
    return std::nullopt;
}

// Answers a pointer into `targets`, not a copy: it is valid only while the vector is unchanged,
// and null means no match. With duplicate ids the first one wins.
const ChildAgentTarget* find_destination(const std::vector<ChildAgentTarget>& targets, std::string_view id)
{
    for (const auto& target : targets)
        if (target.id == id)
            return &target;
    return nullptr;
}

// The single entry to the checks above. `children` holds the ids spawned from the calling thread,
// `targets` the destinations approved for it.
std::expected<void, std::string> validate_tool_call(
    const std::vector<ChildAgentTarget>& targets, const std::set<std::string>& children, std::string_view tool, const json& arguments)
{
    // Must come first, as the checks below look up keys and so depend on having an object.
    if (!arguments.is_object())
        return refuse("Tool arguments must be an object.");
    if (tool == "spawn_tavrin_agent")
        return spawn_agent(targets, arguments);
    if (tool == "collect_agent")
        return collect_agent(arguments, children);
    // Cancelling needs no more than a child of this thread, so the shared helper is the whole
    // check.
    if (tool == "cancel_agent")
        return child_reference(arguments, children);
    if (tool == "accept_agent")
        return accept_agent(arguments, children);
    if (tool == "send_agent_message")
        return send_agent_message(arguments, children);
    if (tool == "agent_status")
        return agent_status(arguments, children);
    if (tool == "message_parent")
        return message_parent(arguments);
    if (tool == "read_parent_messages")
        return read_parent_messages(arguments);
    if (tool == "propose_agent_settings")
        return propose_agent_settings(arguments);
    if (tool == "set_project_run_command")
        return set_project_run_command(arguments);
    if (tool == "set_project_check_command")
        return set_project_check_command(arguments);
    if (tool == "get_commit_message_context")
        return arguments.empty() ? Check {} : refuse("Commit context takes no arguments; the app supplies the checkout.");
    if (tool == "set_commit_message")
        return set_commit_message(arguments);
    if (tool == "read_project_terminal")
        return read_project_terminal(arguments);
    if (tool == "language_tools_status")
        return language_tools_status(arguments);
    if (tool == "install_language_tool") {
        // Size 1 together with a known `id` proves that `id` is the only key. If the one key has
        // another name, text_of gives an empty text, which is no curated id.
        if (arguments.size() != 1 || !is_language_tool_id(text_of(arguments, "id")))
            return refuse("Language-tool setup accepts only one curated `id`; packages, commands, and paths are not accepted.");
        return {};
    }
    if (tool == "language_tool_query")
        return language_tool_query(arguments);
    // A name not matched above is refused, so a new tool cannot pass until it has a branch here.
    return refuse(fmt::format("`{}` is not a sub-agent tool.", tool));
}

}
