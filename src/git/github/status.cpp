/*
 * Asks the GitHub command-line tool whether it is there, which version it is and which account it
 * is signed in to, and starts its sign-in in a terminal. github_status locates the tool, then runs
 * it twice through github_status_output, for the version and for the account. A failed version
 * question only leaves that field unset, while a failed account question becomes the error text by
 * way of account_sentence. The code here keeps nothing between calls, so after github_login a new
 * account shows only once github_status runs again.
 */
#include "git/github/status.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/github/cli.hpp"
#include "git/github/remote_url.hpp"
#include "platform/terminal_launcher.hpp"

namespace tavrin_vazi_lib::github {

namespace asio = boost::asio;

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A missing key, a JSON null and a value of another type all give nothing, so an account whose
// "email" is null simply has no email. On a value that is not an object find returns end, so an
// array or a number gives nothing as well.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key)
{
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Without a newline end is npos and substr takes the whole text. "tool 1\r\nmore" gives "tool 1",
// and a blank first line gives nothing even when later lines have text.
std::optional<std::string> first_line(const std::string& output)
{
    std::string text = utf8::lossy_text(output);
    auto end = text.find('\n');
    std::string line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string trimmed(utf8::trim_white_space(line));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

}

nlohmann::ordered_json to_json(const GitHubStatus& status)
{
    nlohmann::ordered_json json;
    json["available"] = status.available;
    json["authenticated"] = status.authenticated;
    json["path"] = optional_text(status.path);
    json["version"] = optional_text(status.version);
    json["login"] = optional_text(status.login);
    json["name"] = optional_text(status.name);
    json["email"] = optional_text(status.email);
    json["avatarUrl"] = optional_text(status.avatar_url);
    json["profileUrl"] = optional_text(status.profile_url);
    json["error"] = optional_text(status.error);
    return json;
}

// A non-zero exit is a result here, not a failure: the exit status comes back with both outputs,
// and the caller must check success() before using them. The three streams are set here, replacing
// whatever the caller had chosen.
asio::awaitable<std::expected<process::RunOutput, std::string>> github_status_output(process::Command command)
{
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    constexpr auto unlimited = std::numeric_limits<std::size_t>::max();
    auto running = process::run_capped(std::move(command), std::chrono::seconds(15), unlimited, unlimited);
    auto ran = co_await std::move(running);
    if (!ran) {
        if (ran.error().kind == process::BoundedRunFailure::DeadlinePassed)
            co_return std::unexpected(std::string("GitHub status check timed out"));
        co_return std::unexpected(fmt::format("Could not check GitHub status: {}", ran.error().reason));
    }
    // The child ran but its output may be incomplete, so it is refused before a caller can take a
    // part for the whole.
    if (ran->read_failed)
        co_return std::unexpected(std::string("Could not check GitHub status: the output could not be read"));
    co_return process::RunOutput { ran->status, std::move(ran->standard_output), std::move(ran->standard_error) };
}

std::string account_sentence(const std::string& detail)
{
    std::string sentence;
    if (detail.find("HTTP 401") != std::string::npos || detail.find("401 Unauthorized") != std::string::npos)
        sentence = fmt::format(
            "GitHub rejected the active {} credentials. Sign in again, then refresh GitHub settings. {}", github_host, detail);
    else
        sentence = fmt::format(
            "Could not verify the active {} account. Refresh GitHub settings to try again; saved credentials were not changed. {}",
            github_host, detail);
    // An empty detail leaves the sentence ending in a space, which the trim removes.
    return std::string(utf8::trim_white_space(sentence));
}

asio::awaitable<GitHubStatus> github_status()
{
    GitHubStatus status;
    auto locating = github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh) {
        status.error = gh.error();
        co_return status;
    }
    status.available = true;
    status.path = utf8::path_text(*gh);

    auto version_command = github_command(*gh);
    version_command.arg("--version");
    auto asking_version = github_status_output(std::move(version_command));
    auto version = co_await std::move(asking_version);
    // A version that cannot be read is no reason to stop: the field stays unset and the account is
    // still asked for, under a time limit of its own.
    if (version && version->status.success())
        status.version = first_line(version->standard_output);

    auto account_command = github_command(*gh);
    for (const char* argument : { "api", "--hostname" })
        account_command.arg(argument);
    account_command.arg(std::string(github_host));
    for (const char* argument : { "--method", "GET", "user" })
        account_command.arg(argument);
    auto asking_account = github_status_output(std::move(account_command));
    auto account = co_await std::move(asking_account);
    std::optional<std::string> detail;
    if (!account) {
        detail = account.error();
    } else if (!account->status.success()) {
        detail = std::string(utf8::trim_white_space(utf8::lossy_text(account->standard_error)));
    } else {
        try {
            auto value = nlohmann::json::parse(account->standard_output);
            auto login = string_member(value, "login");
            // The login must be a non-empty string before authenticated is set, so the two fields
            // agree. The name, email and both addresses may be missing without making the answer a
            // failure.
            if (!value.is_object() || !login || login->empty()) {
                detail = "GitHub did not report the active account login.";
            } else {
                status.authenticated = true;
                status.login = login;
                status.name = string_member(value, "name");
                status.email = string_member(value, "email");
                status.avatar_url = string_member(value, "avatar_url");
                status.profile_url = string_member(value, "html_url");
            }
        } catch (const nlohmann::json::exception& error) {
            detail = fmt::format("GitHub returned invalid account data: {}", error.what());
        }
    }
    // Tests whether there is a detail, not whether it has text: a tool that fails and prints
    // nothing still produces an error sentence.
    if (detail)
        status.error = account_sentence(*detail);
    co_return status;
}

asio::awaitable<std::expected<void, std::string>> github_login()
{
    auto locating = github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    // The path and every option reach the terminal as arguments of their own: no shell reads
    // them, so the path needs no quoting.
    std::vector<std::string> arguments { "auth", "login", "--hostname", std::string(github_host), "--git-protocol", "https", "--web" };
    auto opened = platform::open_in_terminal(*gh, arguments);
    if (!opened) {
        // Only this case tells the user to run the command by hand; other launch failures pass on
        // their own reason.
        if (opened.error().kind == platform::TerminalLaunchFailure::Kind::NoTerminal)
            co_return std::unexpected(
                std::string("Could not open GitHub sign-in. Run `gh auth login` yourself, then refresh GitHub settings."));
        co_return std::unexpected(fmt::format("Could not open GitHub sign-in in Terminal: {}", opened.error().reason));
    }
    co_return std::expected<void, std::string> {};
}

}
