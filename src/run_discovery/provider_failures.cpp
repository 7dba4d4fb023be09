/*
 * Reduces the text of a failed helper run to one sentence for display and to a short record for
 * the log. Both routes send free text through safe_diagnostic_line, which drops lines that look
 * like settings with secrets or like code. provider_error picks the line to quote, while
 * failure_category searches the sentence and the standard error for words and yields only a fixed
 * category. record_native_failure joins the fields, the category and the byte counts and replaces
 * the log file.
 */
#include "run_discovery/provider_failures.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;

namespace {

// Compared with lowered text, so each entry must be in lower case.
constexpr std::array sensitive_words { "api_key", "apikey", "api-key", "access_token", "auth_token", "client_secret", "password",
    "private_key", "secret_key", "bot_token", "secret", "token", "authorization", "bearer" };

// Matched with case at the start of a trimmed line. The trailing blanks matter: "const " does not
// catch "constant value missing".
constexpr std::array code_beginnings { "#!", "fn ", "pub fn ", "const ", "let ", "var ", "import ", "def ", "class ", "function ",
    "return ", "export ", "use ", "#include " };

// Changes ASCII letters only; the bytes of longer UTF-8 characters stay as they are.
std::string lowered(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

/// Lines at line feeds, a carriage return before the line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text)
{
    // The views point into `text`, which must outlive them. Empty text gives one empty line, and
    // text that ends in a line feed gives an empty last line.
    std::vector<std::string_view> lines;
    while (true) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool looks_like_code(std::string_view line)
{
    for (std::string_view beginning : code_beginnings)
        if (line.starts_with(beginning))
            return true;
    return false;
}

/// The line without control characters, at most 500 characters; nothing when none is kept.
std::optional<std::string> cleaned(std::string_view line)
{
    std::string kept;
    std::size_t characters = 0;
    // The bound counts kept characters, not bytes, and dropped control characters do not use it
    // up.
    for (std::size_t offset = 0; offset < line.size() && characters < 500;) {
        auto [character, length] = utf8::decode_at(line, offset);
        if (!is_control_character(character)) {
            kept.append(line.substr(offset, length));
            ++characters;
        }
        offset += length;
    }
    if (kept.empty())
        return std::nullopt;
    return kept;
}

// A value is cut down to its first acceptable line, so it cannot add lines of its own to the
// record: "x\ny" is written as "x", and a blank value as "[redacted]".
std::string field(std::string_view text)
{
    auto line = safe_diagnostic_line(text);
    return line ? *line : std::string("[redacted]");
}

}

bool is_sensitive_setting_line(std::string_view text)
{
    // Both signs of a setting are needed: "token=abc" is held back, while "invalid token" has
    // neither "=" nor ":" and may be shown.
    if (text.find('=') == std::string_view::npos && text.find(':') == std::string_view::npos)
        return false;
    auto lower = lowered(text);
    for (std::string_view word : sensitive_words)
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

std::optional<std::string> safe_diagnostic_line(std::string_view text)
{
    for (auto line : split_lines(text)) {
        auto trimmed = utf8::trim_white_space(line);
        // The tests run on the trimmed line, since an indented "return x" would otherwise not
        // match at its start.
        if (trimmed.empty() || is_sensitive_setting_line(trimmed) || looks_like_code(trimmed))
            continue;
        if (auto kept = cleaned(trimmed))
            return kept;
    }
    return std::nullopt;
}

std::string_view provider_display_name(std::string_view provider)
{
    if (provider == "openai")
        return "Codex";
    if (provider == "claude")
        return "Claude Zedi";
    if (provider == "cursor")
        return "Cursor Agent";
    if (provider == "lmstudio")
        return "LM Studio";
    if (provider == "openrouter")
        return "OpenRouter";
    return "The provider";
}

std::string provider_error(std::string_view provider, std::string_view standard_error)
{
    // Must stay alive to the end of the function, because `kept` holds views into it.
    auto text = utf8::lossy_text(standard_error);
    std::vector<std::string_view> kept;
    for (auto line : split_lines(text)) {
        auto trimmed = utf8::trim_white_space(line);
        if (!trimmed.empty())
            kept.push_back(trimmed);
    }
    std::optional<std::string> detail;
    constexpr std::array telling { "error", "failed", "denied", "unauthorized", "not logged in", "sign in", "login" };
    // Searched from the last line upwards. A telling line that is filtered out leaves `detail`
    // empty and the search goes on: for "error: disk full", "password: login failed", "done", the
    // result is "error: disk full".
    for (auto line = kept.rbegin(); line != kept.rend() && !detail; ++line) {
        auto lower = lowered(*line);
        bool tells = false;
        for (std::string_view word : telling)
            tells = tells || lower.find(word) != std::string::npos;
        if (tells)
            detail = safe_diagnostic_line(*line);
    }
    // Runs only when no telling line could be quoted, and then takes the last line that passes the
    // filter.
    for (auto line = kept.rbegin(); line != kept.rend() && !detail; ++line)
        detail = safe_diagnostic_line(*line);
    return fmt::format("{} could not discover a run command: {}", provider_display_name(provider),
        detail ? *detail : std::string("the provider process exited unsuccessfully"));
}

std::string failure_category(std::string_view sentence, std::string_view standard_error, std::string_view exit_status)
{
    auto said = lowered(sentence);
    auto errors = lowered(utf8::lossy_text(standard_error));
    auto either = [&](std::initializer_list<std::string_view> words) {
        for (auto word : words)
            if (said.find(word) != std::string::npos || errors.find(word) != std::string::npos)
                return true;
        return false;
    };
    // The first match wins, so the order of these tests is part of the result: "login timed out"
    // is "authentication", not "timeout".
    if (either({ "cancel", "aborted" }))
        return "cancelled";
    if (either({ "unauthorized", "not logged in", "sign in", "login", "api key", "apikey", "bearer", "access token" }))
        return "authentication";
    if (either({ "permission", "denied", "forbidden" }))
        return "permission";
    if (either({ "timeout", "timed out", "did not close" }))
        return "timeout";
    if (either({ "malformed", "invalid", "parse", "json" }))
        return "invalid-response";
    return exit_status == "exit status: 0" ? "provider-failure" : "process-exit";
}

std::string native_failure_record(const RunDiscoveryOptions& options, std::string_view exit_status, std::size_t output_bytes,
    std::string_view standard_error, std::string_view sentence)
{
    // The sentence and the standard error serve only to find the category; of the standard error
    // itself, just its size is written.
    return fmt::format("Run command discovery failed\nprovider: {}\nmodel: {}\neffort: {}\ncwd: {}\nstatus: {}\ncategory: {}\n"
                       "stdout bytes: {}\nstderr bytes: {}\n",
        field(options.provider), field(options.model), field(options.effort), field(options.cwd), field(exit_status),
        failure_category(sentence, standard_error, exit_status), output_bytes, standard_error.size());
}

void record_native_failure(const std::optional<fs::path>& folder, const RunDiscoveryOptions& options, std::string_view exit_status,
    std::size_t output_bytes, std::string_view standard_error, std::string_view sentence)
{
    if (!folder)
        return;
    std::error_code error;
    // The error_code form reports a failed creation through `error` and not by a filesystem
    // exception, so the caller's own failure handling can go on.
    fs::create_directories(*folder, error);
    if (error)
        return;
    (void)replace_file_contents(*folder / failure_log_name,
        native_failure_record(options, exit_status, output_bytes, standard_error, sentence));
}

}
