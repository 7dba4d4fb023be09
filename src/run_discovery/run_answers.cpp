/*
 * Turns a helper's output into a checked RunDiscoveryResult, or into a sentence that says why it
 * was refused. The two parse functions extract a JSON document, read_run_discovery_result unwraps
 * the provider's envelope and reads the record, and validate_answer normalizes the texts and
 * applies the rules. The project_relative functions then take a leading change into the project
 * folder off the commands and validate once more, because the text has changed. The check variants
 * differ in accepting an answer without a command and in verifying a command against the project.
 */
#include "run_discovery/run_answers.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "run_discovery/check_verification.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string malformed_answer()
{
    return std::string(malformed_proposal_sentence);
}

// `key` only names the value in the error text; the caller has already picked the value.
std::expected<std::string, std::string> string_of(const json& value, std::string_view key)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return value.get<std::string>();
}

/// The record itself: an object of the five keys, or an array of their values in order.
std::expected<RunDiscoveryResult, std::string> read_record(const json& value)
{
    RunDiscoveryResult result;
    auto read_setup = [&](const json& member) -> std::expected<void, std::string> {
        // Null leaves the setup command unset, the same as an object without the key.
        if (member.is_null())
            return {};
        auto text = string_of(member, "setupCommand");
        if (!text)
            return std::unexpected(text.error());
        result.setup_command = std::move(*text);
        return {};
    };
    auto read_inspect = [&](const json& member) -> std::expected<void, std::string> {
        auto requests = inspections_from_value(member);
        if (!requests)
            return std::unexpected(requests.error());
        result.inspect = std::move(*requests);
        return {};
    };
    if (value.is_array()) {
        // The order is command, setupCommand, label, explanation, inspect. Only the last may be
        // left out, so a missing setup command still needs its null: ["npm start", null, "Start",
        // "Runs the app"].
        if (value.size() < 4 || value.size() > 5)
            return std::unexpected(std::string("a result array holds four or five values"));
        auto command = string_of(value[0], "command");
        auto label = string_of(value[2], "label");
        auto explanation = string_of(value[3], "explanation");
        if (!command || !label || !explanation)
            return std::unexpected(std::string("invalid type"));
        result.command = std::move(*command);
        result.label = std::move(*label);
        result.explanation = std::move(*explanation);
        if (auto read = read_setup(value[1]); !read)
            return std::unexpected(read.error());
        if (value.size() == 5)
            if (auto read = read_inspect(value[4]); !read)
                return std::unexpected(read.error());
        return result;
    }
    if (!value.is_object())
        return std::unexpected(std::string("the result is an object"));
    // Flags are needed because an empty text is a legal value: an inspection request carries an
    // empty command, which must not be taken for a missing key.
    bool has_command = false, has_label = false, has_explanation = false;
    for (const auto& [key, member] : value.items()) {
        if (key == "command" || key == "label" || key == "explanation") {
            auto text = string_of(member, key);
            if (!text)
                return std::unexpected(text.error());
            if (key == "command") {
                result.command = std::move(*text);
                has_command = true;
            } else if (key == "label") {
                result.label = std::move(*text);
                has_label = true;
            } else {
                result.explanation = std::move(*text);
                has_explanation = true;
            }
        } else if (key == "setupCommand") {
            if (auto read = read_setup(member); !read)
                return std::unexpected(read.error());
        } else if (key == "inspect") {
            if (auto read = read_inspect(member); !read)
                return std::unexpected(read.error());
        } else {
            // One unknown key refuses the whole object, so an envelope or some unrelated object is
            // not read as a record.
            return std::unexpected(fmt::format("unknown field `{}`, expected one of command, setupCommand, label, explanation, inspect", key));
        }
    }
    if (!has_command)
        return std::unexpected(std::string("missing field `command`"));
    if (!has_label)
        return std::unexpected(std::string("missing field `label`"));
    if (!has_explanation)
        return std::unexpected(std::string("missing field `explanation`"));
    return result;
}

// Counts decoded characters, so that the cut does not fall inside a character of several bytes.
std::string leading_characters(std::string_view text, std::size_t count)
{
    std::string kept;
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < text.size() && characters < count; ++characters) {
        auto [character, length] = utf8::decode_at(text, offset);
        (void)character;
        kept.append(text.substr(offset, length));
        offset += length;
    }
    return kept;
}

bool has_control_characters(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (is_control_character(character))
            return true;
        offset += length;
    }
    return false;
}

std::expected<RunDiscoveryResult, std::string> parse_output(std::string_view output, bool check)
{
    auto document = parse_json_document(output);
    if (!document)
        return std::unexpected(document.error());
    auto answer = read_run_discovery_result(*document);
    if (!answer)
        return std::unexpected(answer.error());
    return validate_answer(std::move(*answer), check);
}

// Searched for in lowered text, so entries must be in lower case. A trailing blank asks for a
// blank after the word: "format " does not match "formatter".
constexpr std::string_view destructive_substrings[] = {
    "rm -rf", "rm -fr", "rmdir /s", "del /f", "format ", "diskpart", "shutdown ", "reboot", "git clean", "git reset --hard",
    "remove-item", "curl | sh", "wget | sh",
};

// The ways a shell command may spell the path: in single quotes always, in double quotes or bare
// only where the characters allow it.
std::vector<std::string> written_forms(const std::string& version)
{
    std::vector<std::string> forms;
    std::string quoted = "'";
    for (char c : version) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: /tmp/it's becomes '/tmp/it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    forms.push_back(std::move(quoted));
    // These characters keep a special meaning or end the text inside double quotes, so a path that
    // holds one gets no such form.
    if (version.find_first_of("\"$\\`") == std::string::npos)
        forms.push_back("\"" + version + "\"");
    // A bare form is offered only when every character is in the list below; "/work/my app" holds
    // a blank and has quoted forms only.
    bool bare = !version.empty();
    for (std::size_t offset = 0; offset < version.size() && bare;) {
        auto [character, length] = utf8::decode_at(version, offset);
        offset += length;
        bare = utf8::is_alphanumeric(character) || character == U'-' || character == U'.' || character == U'/' || character == U':'
            || character == U'\\' || character == U'_';
    }
    if (bare)
        forms.push_back(version);
    return forms;
}

std::string_view trim_leading(std::string_view text)
{
    // The subtraction below relies on the trimmed view pointing into `text` itself.
    auto trimmed = utf8::trim_white_space(text);
    // Only the leading side: keep what trailing white space there was.
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}

std::expected<RunDiscoveryResult, std::string> read_run_discovery_result(const json& value)
{
    if (value.is_object()) {
        // Tested before the other keys, so an answer marked as an error is not read as a result
        // even if it carries one. Only a true boolean counts; the text "true" does not.
        if (auto error = value.find("is_error"); error != value.end() && error->is_boolean() && error->get<bool>()) {
            auto result = value.find("result");
            std::string text = result != value.end() && result->is_string() ? result->get<std::string>() : "The provider reported an error.";
            // White space is collapsed before the cut, so a report of several lines fits into the
            // sentence and blanks do not use up its 500 characters.
            return std::unexpected(
                fmt::format("The provider could not discover a run command: {}", leading_characters(collapse_white_space(text), 500)));
        }
        // When this key is present it decides alone: an unreadable record is an error, and
        // "result" is not tried in its place.
        if (auto structured = value.find("structured_output"); structured != value.end()) {
            auto read = read_record(*structured);
            if (!read)
                return std::unexpected(malformed_answer());
            return read;
        }
        if (auto result = value.find("result"); result != value.end() && result->is_string()) {
            const auto& text = result->get_ref<const std::string&>();
            // The text is first taken as JSON in full. If that fails or gives no record,
            // parse_json_document gets the same text, and its own error is passed on unchanged.
            if (auto strict = parse_json_value(text)) {
                if (auto read = read_record(*strict))
                    return read;
            }
            auto extracted = parse_json_document(text);
            if (!extracted)
                return std::unexpected(extracted.error());
            auto read = read_record(*extracted);
            if (!read)
                return std::unexpected(malformed_answer());
            return read;
        }
    }
    // Reached when no envelope key applied, so the value must be the record itself. An object with
    // a "result" that is not a string also ends here and is refused for its unknown key.
    auto read = read_record(value);
    if (!read)
        return std::unexpected(malformed_answer());
    return read;
}

std::expected<RunDiscoveryResult, std::string> parse_provider_output(std::string_view output)
{
    return parse_output(output, false);
}

std::expected<RunDiscoveryResult, std::string> parse_check_provider_output(std::string_view output)
{
    return parse_output(output, true);
}

// Sorts an answer into one of three cases, in this order: a request to inspect files, a command,
// or neither. It works on its own copy and returns the trimmed and collapsed texts, so callers
// should go on with the result and not with what they passed in.
std::expected<RunDiscoveryResult, std::string> validate_answer(RunDiscoveryResult answer, bool check)
{
    answer.command = std::string(utf8::trim_white_space(answer.command));
    if (answer.setup_command) {
        answer.setup_command = std::string(utf8::trim_white_space(*answer.setup_command));
        // A blank setup command becomes an absent one, so the tests below can take a set value to
        // hold text.
        if (answer.setup_command->empty())
            answer.setup_command.reset();
    }
    answer.label = collapse_white_space(answer.label);
    answer.explanation = collapse_white_space(answer.explanation);
    // size() counts bytes: a label of 41 two-byte letters has 82 and is too long.
    auto label_ok = !answer.label.empty() && answer.label.size() <= 80;
    auto explanation_ok = !answer.explanation.empty() && answer.explanation.size() <= 500;

    if (!answer.inspect.empty()) {
        if (auto valid = validate_requests(answer.inspect); !valid)
            return std::unexpected(valid.error());
        // An inspection request may not also propose something to run. Its label and explanation
        // may be empty, but the upper bounds still hold.
        if (!answer.command.empty() || answer.setup_command || answer.label.size() > 80 || answer.explanation.size() > 500)
            return std::unexpected(std::string("The model returned an invalid project inspection response."));
        return answer;
    }
    if (!answer.command.empty()) {
        const auto& setup = answer.setup_command;
        // Control characters include the line feed, so a command has to be a single line. The
        // label and explanation must both be filled here, unlike in an inspection request.
        if (answer.command.size() > 1000 || (setup && setup->size() > 1000) || !label_ok || !explanation_ok
            || has_control_characters(answer.command) || (setup && has_control_characters(*setup)))
            return std::unexpected(malformed_answer());
        if (is_progress_message(answer.command) || (setup && is_progress_message(*setup)))
            return std::unexpected(std::string("The provider sent a progress message instead of a run command. Please retry discovery."));
        // The command and the setup command are joined and lowered, so one pass screens both
        // whatever their case.
        auto screened = ascii::lower(fmt::format("{} {}", answer.command, setup.value_or("")));
        for (auto substring : destructive_substrings)
            if (screened.find(substring) != std::string::npos)
                return std::unexpected(std::string(destructive_sentence));
        return answer;
    }
    // For a check, finding no command is a valid answer as long as the label and explanation are
    // complete. A run discovery, or a check answer with only a setup command, goes on to the
    // errors below.
    if (check && !answer.setup_command) {
        if (!label_ok || !explanation_ok)
            return std::unexpected(std::string("The provider returned an incomplete check discovery result."));
        return answer;
    }
    if (answer.explanation.empty())
        return std::unexpected(std::string("Project inspection could not determine a reliable run command."));
    return std::unexpected(fmt::format("Project inspection could not determine a reliable run command: {}", answer.explanation));
}

// Takes off one leading change into the project folder: for the project /work/app, `cd "/work/app"
// && npm start` becomes `npm start`. A command that names another folder comes back unchanged.
std::string strip_project_cd(std::string_view command, const fs::path& project)
{
    std::vector<std::string> versions { project.string() };
    // The helper may write the path as given or with its links resolved, so both are tried. If it
    // cannot be resolved, the given path simply stands in twice.
    std::error_code error;
    auto canonical = fs::canonical(project, error);
    versions.push_back(error ? project.string() : canonical.string());
    for (const auto& version : versions) {
        auto forms = written_forms(version);
        // "cd " also fits the start of "cd -- /work/app", but the rest then begins with "--" and
        // matches no form, so the next prefix gets its turn.
        for (std::string_view prefix : { "cd ", "cd -- ", "cd /d " }) {
            if (!command.starts_with(prefix))
                continue;
            auto rest = trim_leading(command.substr(prefix.size()));
            for (const auto& form : forms) {
                if (!rest.starts_with(form))
                    continue;
                auto after = trim_leading(rest.substr(form.size()));
                // Requiring "&&" right after the path rejects a mere common beginning: in "cd
                // /work/app2 && make" the bare form /work/app matches, but "2" follows it. A ";"
                // is not accepted either.
                if (after.size() >= 2 && after.starts_with("&&"))
                    return std::string(utf8::trim_white_space(after.substr(2)));
            }
        }
    }
    return std::string(command);
}

// A phrase must end at the end of the text or at a blank: "the source" matches "the source code"
// but not "the sources".
bool starts_with_any_phrase(const std::vector<std::string_view>& phrases, std::string_view text)
{
    for (auto phrase : phrases)
        if (text == phrase || (text.starts_with(phrase) && text.size() > phrase.size() && text[phrase.size()] == ' '))
            return true;
    return false;
}

// Tells narration such as "Let me look at the files" from a command. The text is lowered and its
// apostrophes and white space are made uniform, then it is tested for a first-person opening, a
// statement about the project, and a verb of inspection followed by a project phrase.
bool is_progress_message(std::string_view text)
{
    auto lowered = utf8::lowercase(text);
    std::string apostrophes;
    for (std::size_t offset = 0; offset < lowered.size();) {
        auto [character, length] = utf8::decode_at(lowered, offset);
        // Openers such as "i'm " are written with the plain apostrophe, so the typographic one is
        // replaced before they are compared.
        if (character == U'\u2019')
            apostrophes += '\'';
        else
            apostrophes.append(lowered, offset, length);
        offset += length;
    }
    auto collapsed = collapse_white_space(apostrophes);
    std::string_view rest = collapsed;
    for (std::string_view lead : { "now, ", "now ", "next, ", "next ", "first, ", "first " })
        if (rest.starts_with(lead)) {
            rest.remove_prefix(lead.size());
            break;
        }
    for (std::string_view opener : { "i'm ", "i'd ", "i'll ", "i've ", "i am ", "i can ", "i see ", "i will ", "i have ", "i can't ",
             "i found ", "i need ", "i cannot ", "let's ", "let me " })
        if (rest.starts_with(opener))
            return true;
    // The subject alone is not enough; a listed verb must follow it directly, as in "the project
    // uses npm".
    for (std::string_view subject : { "the project", "this project", "your project", "the launcher", "the source", "the repository" })
        if (rest.starts_with(subject))
            for (std::string_view verb : { " contains ", " has ", " includes ", " uses ", " is ", " appears ", " seems ", " looks " })
                if (rest.substr(subject.size()).starts_with(verb))
                    return true;
    auto blank = rest.find(' ');
    // A single word such as "check" may be the name of a real command, so it is not taken for
    // narration.
    if (blank == std::string_view::npos)
        return false;
    auto verb = rest.substr(0, blank);
    static constexpr std::string_view verbs[] = { "inspect", "inspecting", "investigate", "investigating", "check", "checking", "trace",
        "tracing", "verify", "verifying", "look", "looking", "analyze", "analyzing", "read", "reading", "review", "reviewing", "examine",
        "examining", "explore", "exploring", "search", "searching", "gather", "gathering" };
    if (std::find(std::begin(verbs), std::end(verbs), verb) == std::end(verbs))
        return false;
    // Both halves must match: "check the source files" is narration, while "read config.txt"
    // passes as a command.
    return starts_with_any_phrase({ "the project", "this project", "your project", "project files", "the installed runtimes", "the launcher",
                                      "the source", "source files" },
        rest.substr(blank + 1));
}

std::expected<RunDiscoveryResult, std::string> project_relative_result(RunDiscoveryResult answer, const fs::path& project)
{
    answer.command = strip_project_cd(answer.command, project);
    if (answer.setup_command)
        answer.setup_command = strip_project_cd(*answer.setup_command, project);
    // Validation has to follow the stripping, which can leave a different kind of text: "cd
    // /work/app &&" becomes empty, and the answer then counts as one without a command.
    return validate_answer(std::move(answer), false);
}

std::expected<RunDiscoveryResult, std::string> project_relative_check_result(RunDiscoveryResult answer, const fs::path& project)
{
    answer.command = strip_project_cd(answer.command, project);
    if (answer.setup_command)
        answer.setup_command = strip_project_cd(*answer.setup_command, project);
    auto valid = validate_answer(std::move(answer), true);
    if (!valid)
        return valid;
    // validate_answer lets a setup command stand beside a command, so a check has to refuse it
    // here.
    if (valid->setup_command)
        return std::unexpected(std::string("The provider proposed setup work instead of a check command."));
    // An inspection request, or an answer that found no check, has no command to verify and is
    // passed on as it is.
    if (valid->command.empty())
        return valid;
    // The stripped command is what gets verified, so a leading change into the project folder
    // plays no part in the comparison.
    if (!verify_check_command(project, valid->command))
        return std::unexpected(std::string("The proposed check command could not be verified against this project's test configuration."));
    return valid;
}

nlohmann::ordered_json run_discovery_answer_json(const RunDiscoveryResult& result)
{
    // The ordered type keeps the keys in the order they are set here. An absent setup command or
    // warning is left out and not written as null, and inspection requests are not part of this
    // form.
    nlohmann::ordered_json answer;
    answer["command"] = result.command;
    if (result.setup_command)
        answer["setupCommand"] = *result.setup_command;
    answer["label"] = result.label;
    answer["explanation"] = result.explanation;
    if (result.warning)
        answer["warning"] = *result.warning;
    return answer;
}

}
