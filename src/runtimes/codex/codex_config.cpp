/*
 * Builds the app server's home folder and keeps certain keys of its "config.toml" at fixed values.
 * An absent file is created from the default text; an existing one is split into lines, and each
 * managed entry is matched, replaced or inserted in turn, so one entry's edit is visible to the
 * next. The result replaces the file only when something changed. Failures travel back as finished
 * sentences, and the file on disk is left alone until a complete new text exists.
 */
#include "runtimes/codex/codex_config.hpp"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <toml++/toml.h>

#include "base/atomic_file.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

// This text is part of a managed value, so editing it makes the next reconcile rewrite the
// multi_agent_mode line in existing files.
const char* const native_delegation_policy
    = "Provider-native task, team, and agent spawning is disabled in Tavrin Zedi. Never use "
      "collaboration.spawn_agent or another provider-native agent tool. When the tavrin_agents MCP bridge exposes "
      "spawn_tavrin_agent, use that uniquely named tool exclusively and obey its exact approved destination list; "
      "when it is absent, do not spawn sub-agents.";

namespace {

constexpr const char* write_failure = "Could not write Tavrin Zedi runtime configuration: {}";

std::string toml_quoted(std::string_view text)
{
    // The JSON writer's escapes for quotes, backslashes and line breaks are also valid in a TOML
    // basic string, so it does the quoting. It throws on text that is not valid UTF-8.
    return nlohmann::json(std::string(text)).dump();
}

std::string config_sentence(std::string_view pattern, std::string_view detail)
{
    // The pattern must contain "{}": without it find gives npos and replace throws. Only the first
    // one is filled, so braces inside the detail stay as they are.
    std::string text(pattern);
    text.replace(text.find("{}"), 2, detail);
    return text;
}

std::string_view trimmed_line(std::string_view line)
{
    return utf8::trim_white_space(line);
}

std::vector<std::string> split_config_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb". Carriage
    // returns are dropped, so a CRLF file that gets rewritten comes out with plain newlines.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

bool opens_table(std::string_view line)
{
    // An array-of-tables header such as "[[x]]" counts too, since it also ends the table before
    // it.
    return trimmed_line(line).starts_with('[');
}

// "[agents]" and "[agents]  # ours" both open the table: a second header would define it twice.
bool is_header_of(std::string_view line, std::string_view header)
{
    // The header includes its closing bracket, so "[agents.extra]" does not pass for "[agents]".
    auto text = trimmed_line(line);
    if (!text.starts_with(header))
        return false;
    auto rest = trimmed_line(text.substr(header.size()));
    return rest.empty() || rest.starts_with('#');
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::unexpected(errno);
    std::string text;
    char buffer[16384];
    while (true) {
        auto count = ::read(descriptor, buffer, sizeof buffer);
        // A signal arriving before any data was read is no failure; the read is simply repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(descriptor);
            return std::unexpected(error);
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return text;
}

std::optional<std::string> toml_error(std::string_view text)
{
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& error) {
        return std::string(error.description());
    }
}

}

std::vector<ManagedConfigEntry> managed_runtime_config(std::string_view openrouter_base_url)
{
    // Values are TOML source text, quotes included, because reconciling compares and writes whole
    // lines. A value must be spelled as in the default file, or a fresh file would be rewritten on
    // the next start.
    return {
        { "", "cli_auth_credentials_store", "\"keyring\"" },
        { "", "project_doc_max_bytes", "0" },
        { "", "multi_agent_mode", "{ custom = " + toml_quoted(native_delegation_policy) + " }" },
        { "agents", "max_threads", "1" },
        { "agents", "max_depth", "1" },
        { "agents", "enabled", "false" },
        { "features", "multi_agent", "false" },
        { "features", "multi_agent_v2", "false" },
        { "model_providers.openrouter", "base_url", toml_quoted(openrouter_base_url) },
    };
}

std::string default_runtime_config(std::string_view openrouter_base_url)
{
    // Root keys must stand before the first header, since TOML gives a key to the table opened
    // above it. Keys found here but not among the managed entries, such as model_provider, are
    // only starting values: a user's later change to them stays.
    std::string text;
    for (const auto& line : {
             std::string("cli_auth_credentials_store = \"keyring\""),
             std::string("model_provider = \"openai\""),
             std::string("project_doc_max_bytes = 0"),
             std::string("project_doc_fallback_filenames = []"),
             std::string("developer_instructions = \"\""),
             "multi_agent_mode = { custom = " + toml_quoted(native_delegation_policy) + " }",
             std::string(),
             std::string("[agents]"),
             std::string("max_threads = 1"),
             std::string("max_depth = 1"),
             std::string("enabled = false"),
             std::string(),
             std::string("[features]"),
             std::string("multi_agent = false"),
             std::string("multi_agent_v2 = false"),
             std::string(),
             std::string("[model_providers.openrouter]"),
             std::string("name = \"OpenRouter\""),
             "base_url = " + toml_quoted(openrouter_base_url),
             std::string("env_key = \"OPENROUTER_API_KEY\""),
             std::string("env_key_instructions = \"Add your OpenRouter API key in Tavrin Zedi Settings.\""),
             std::string("wire_api = \"responses\""),
         }) {
        text += line;
        text += '\n';
    }
    return text;
}

std::expected<std::optional<std::string>, std::string> reconcile_config_toml(
    std::string_view text, const std::vector<ManagedConfigEntry>& entries)
{
    auto lines = split_config_lines(text);
    bool changed = false;
    for (const auto& entry : entries) {
        auto entry_line = entry.key + " = " + entry.value;
        std::size_t start = 0;
        std::size_t end = lines.size();
        if (entry.table.empty()) {
            // The root table ends at the first header, or at the end of the file when there is
            // none.
            for (std::size_t index = 0; index < lines.size(); ++index)
                if (opens_table(lines[index])) {
                    end = index;
                    break;
                }
        } else {
            auto header = "[" + entry.table + "]";
            std::optional<std::size_t> header_index;
            for (std::size_t index = 0; index < lines.size() && !header_index; ++index)
                if (is_header_of(lines[index], header))
                    header_index = index;
            // A missing table goes at the end, set off by a blank line. The next entry of that
            // table then finds this header: max_threads creates "[agents]", and max_depth is
            // inserted below it.
            if (!header_index) {
                if (!lines.empty() && !trimmed_line(lines.back()).empty())
                    lines.emplace_back();
                lines.push_back(header);
                lines.push_back(entry_line);
                changed = true;
                continue;
            }
            start = *header_index + 1;
            // The empty body is intended: the loop only moves end to the next header or past the
            // last line.
            for (end = start; end < lines.size() && !opens_table(lines[end]); ++end) { }
        }

        std::optional<std::size_t> found;
        // The text before the first equals sign must be exactly the key, so a commented "#
        // max_depth = 2" yields "# max_depth" and does not match.
        for (std::size_t index = start; index < end && !found; ++index) {
            auto equals = lines[index].find('=');
            if (equals != std::string::npos && trimmed_line(std::string_view(lines[index]).substr(0, equals)) == entry.key)
                found = index;
        }
        if (found) {
            // The whole line is compared, so "max_depth = 1 # mine" counts as different and loses
            // its comment, while indentation alone changes nothing.
            if (trimmed_line(lines[*found]) != entry_line) {
                lines[*found] = entry_line;
                changed = true;
            }
            continue;
        }
        auto position = end;
        while (position > start && trimmed_line(lines[position - 1]).empty())
            --position;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(position), entry_line);
        changed = true;
    }
    if (!changed)
        return std::optional<std::string> {};

    std::string result;
    for (const auto& line : lines) {
        result += line;
        result += '\n';
    }
    // Refuses only when the input parsed and the result does not. Input that was already broken
    // cannot be held against the edit, so its result is still returned.
    if (!toml_error(text))
        if (auto broken = toml_error(result))
            return std::unexpected(config_sentence(write_failure, *broken));
    return std::optional<std::string>(std::move(result));
}

std::expected<void, std::string> prepare_codex_home(
    const std::filesystem::path& codex_home, std::string_view openrouter_base_url)
{
    // The configuration holds the relay's token: the folder is the owner's alone, also
    // when an earlier version left it readable to others.
    if (auto created = create_private_folders(codex_home); !created)
        return std::unexpected(
            config_sentence("Could not create Tavrin Zedi runtime directory: {}", created.error().message()));

    auto file = codex_home / "config.toml";
    std::optional<std::string> new_text;
    auto contents = read_whole_file(file);
    if (!contents) {
        // Only a file that does not exist leads to the defaults. Any other error stops here, so
        // settings that could not be read are not replaced.
        if (contents.error() != ENOENT)
            return std::unexpected(config_sentence(
                "Could not read Tavrin Zedi runtime configuration: {}", std::system_category().message(contents.error())));
        new_text = default_runtime_config(openrouter_base_url);
    } else {
        if (!utf8::is_valid(*contents))
            return std::unexpected(
                config_sentence("Could not read Tavrin Zedi runtime configuration: {}", "stream did not contain valid UTF-8"));
        auto reconciled = reconcile_config_toml(*contents, managed_runtime_config(openrouter_base_url));
        if (!reconciled)
            return std::unexpected(reconciled.error());
        // Stays empty when all entries already hold their values, which skips the write below.
        new_text = std::move(*reconciled);
    }

    if (new_text) {
        // Written beside the file and renamed over it, so a failed write keeps the user's settings.
        FileReplaceOptions options;
        options.mode = 0600;
        auto replaced = replace_file_contents(file, *new_text, options);
        if (!replaced)
            return std::unexpected(config_sentence(write_failure, std::system_category().message(replaced.error().error)));
    }
    // Runs even when nothing was written, so an existing file with wider permissions is narrowed
    // to its owner. A failure here does not fail the preparation.
    std::error_code ignored;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ignored);
    return {};
}

}
