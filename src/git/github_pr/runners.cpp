/*
 * Runs `gh` and Git as child processes and turns their failures into one error string for the
 * caller. The `gh` runner is a coroutine that ends in parsed JSON, while the Git runner blocks its
 * thread and ends in trimmed text. In both, a failed exit reports the child's own trimmed error
 * output, and a fixed sentence stands in when that is blank.
 */
#include "git/github_pr/runners.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/process/child_process.hpp"
#include "base/utf8.hpp"
#include "git/github/cli.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace asio = boost::asio;

asio::awaitable<std::expected<nlohmann::json, std::string>> run_github_json(
    std::filesystem::path gh, std::vector<std::string> arguments)
{
    constexpr const char* label = "GitHub CLI";
    auto command = github::github_command(gh);
    for (auto& argument : arguments)
        command.arg(std::move(argument));
    command.standard_input = process::Stdio::Null;
    // With the largest size as the cap neither output is cut short; half a JSON document would not
    // parse.
    constexpr auto unlimited = std::numeric_limits<std::size_t>::max();
    auto running = process::run_capped(std::move(command), std::chrono::seconds(30), unlimited, unlimited);
    auto ran = co_await std::move(running);
    if (!ran) {
        if (ran.error().kind == process::BoundedRunFailure::DeadlinePassed)
            co_return std::unexpected(fmt::format("{} timed out.", label));
        co_return std::unexpected(fmt::format("Could not run {}: {}", label, ran.error().reason));
    }
    if (ran->read_failed)
        co_return std::unexpected(fmt::format("Could not run {}: the output could not be read", label));
    if (!ran->status.success()) {
        std::string error(utf8::trim_white_space(utf8::lossy_text(ran->standard_error)));
        co_return std::unexpected(error.empty() ? fmt::format("{} failed.", label) : error);
    }
    // Empty output from a successful run ends in the catch too, since an empty text is not a JSON
    // document.
    try {
        co_return nlohmann::json::parse(ran->standard_output);
    } catch (const nlohmann::json::exception& error) {
        co_return std::unexpected(fmt::format("GitHub returned invalid data: {}", error.what()));
    }
}

std::expected<std::string, std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto ran = project_git::run_git(folder, arguments);
    if (!ran)
        return std::unexpected(ran.error());
    // The exit status alone decides, so warnings from a successful run are dropped.
    if (!ran->status.success()) {
        std::string error(utf8::trim_white_space(utf8::lossy_text(ran->stderr)));
        return std::unexpected(error.empty() ? std::string("Git command failed.") : error);
    }
    return std::string(utf8::trim_white_space(utf8::lossy_text(ran->stdout)));
}

}
