/*
 * Runs Git and turns its output into text, lines, paths or error sentences. Budgeted reads all
 * pass through run_git_read, which enforces the deadline and the output cap; read_git_output then
 * refuses truncated output, and the wrappers above it interpret the exit status. Plain runs go
 * from run_git to run_plain_git_command, with no output cap and a time limit of their own. Both
 * kinds share the same rule for choosing between output and error text. Separately, drain_together
 * empties two pipes side by side for a caller that started its own child.
 */
#include "git/project_git/git_read.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "git/project_git/git_command.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using git_workspace::GitRunOutput;

// A successful run's trimmed standard output; otherwise Git's trimmed error text, or the
// fallback sentence when Git printed none.
template<typename Fallback>
std::expected<std::string, std::string> stdout_or_error(
    const process::ExitStatus& status, std::string_view out, std::string_view err, Fallback fallback)
{
    // Only the exit status decides: a successful run with no output gives an empty string, and
    // whatever it wrote to standard error is dropped. The fallback is a callable so that its
    // sentence is built only when it is needed.
    if (status.success())
        return trimmed_git_text(out);
    auto error = trimmed_git_text(err);
    if (error.empty())
        return std::unexpected(fallback());
    return std::unexpected(std::move(error));
}

std::string joined(const std::vector<std::string>& arguments)
{
    // Arguments are joined without quoting, so one that contains a space looks like two. The
    // result is for error messages, not for running again.
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty())
            line += ' ';
        line += argument;
    }
    return line;
}


}

std::string trimmed_git_text(std::string_view bytes)
{
    // Decoding comes before trimming, so the trim works on valid UTF-8.
    return std::string(utf8::trim_white_space(utf8::lossy_text(bytes)));
}

std::vector<std::string> non_empty_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Start may equal the size after a final line feed; substr allows that and gives an empty
    // line, which is dropped. For example "a\r\n\nb" gives "a" and "b": the carriage return is
    // cut, the empty middle line is skipped, and the missing last line feed ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::expected<GitRunOutput, std::string> run_git_read(const GitReadBudget& budget,
    const std::filesystem::path& folder, const std::vector<std::string>& arguments, std::size_t byte_cap)
{
    auto now = std::chrono::steady_clock::now();
    // A deadline reached exactly leaves no time at all: no Git is started for it either.
    if (now >= budget.deadline)
        return std::unexpected("Git read operation timed out");
    // These are options of Git itself, not of a subcommand, so they must stand before the caller's
    // arguments.
    std::vector<std::string> read_arguments { "--no-pager", "--no-optional-locks", "-c", "color.ui=false" };
    read_arguments.insert(read_arguments.end(), arguments.begin(), arguments.end());
    // Each read gets only what is left until the shared deadline: if earlier reads used 12 of 15
    // seconds, this one has 3. The output cap is not shared in that way; it applies afresh to each
    // read.
    return git_workspace::run_bounded_git(folder, read_arguments, budget.deadline - now,
        std::min(budget.max_output_bytes, byte_cap), git_workspace::DisablePrompts::Yes,
        git_workspace::ClearAskpass::Yes);
}

std::expected<GitRunOutput, std::string> read_git_output(
    const GitReadBudget& budget, const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto output = run_git_read(budget, folder, arguments, budget.max_output_bytes);
    if (!output)
        return std::unexpected(output.error());
    // Checked before any caller looks at the status, so even a successful run fails here if its
    // output was cut. A shortened list could otherwise pass for a complete one.
    if (output->truncated)
        return std::unexpected("Git read output exceeded its byte limit; repository state is unknown");
    return output;
}

std::expected<std::string, std::string> read_git_stdout(
    const GitReadBudget& budget, const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto output = read_git_output(budget, folder, arguments);
    if (!output)
        return std::unexpected(output.error());
    return stdout_or_error(output->status, output->stdout, output->stderr, [] { return std::string("Could not inspect Git repository"); });
}

std::expected<std::optional<std::string>, std::string> probe_git_stdout(
    const GitReadBudget& budget, const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto output = read_git_output(budget, folder, arguments);
    if (!output)
        return std::unexpected(output.error());
    // Exit code 1 means "no" here, and its error text is ignored. It must be a normal exit with
    // exactly that code: an exit with 128, or an end by a signal, falls through to the error
    // below.
    if (output->status == process::ExitStatus { process::ExitStatus::Kind::Exited, 1 })
        return std::optional<std::string> {};
    if (output->status.success()) {
        auto text = trimmed_git_text(output->stdout);
        if (text.empty())
            return std::optional<std::string> {};
        return std::optional<std::string>(std::move(text));
    }
    auto error = trimmed_git_text(output->stderr);
    if (error.empty())
        return std::unexpected(fmt::format("Git read probe failed with status {}", output->status.describe()));
    return std::unexpected(std::move(error));
}

std::expected<std::filesystem::path, std::string> git_common_dir_with_read(
    const GitReadBudget& budget, const std::filesystem::path& folder)
{
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    auto answer = read_git_stdout(budget, folder, { "rev-parse", "--git-common-dir" });
    if (!answer)
        return std::unexpected(answer.error());
    // Git may answer with a path relative to the folder it ran in, so the answer is joined to that
    // folder and not to the application's own working directory. With folder "/a/b" and answer
    // "../.git", the canonical result is "/a/.git" if no symbolic links are involved.
    std::filesystem::path common = answer->starts_with('/') ? std::filesystem::path(*answer) : folder / *answer;
    std::error_code error;
    // This form of canonical needs the path to exist, so a missing folder is reported as an error
    // instead of returned.
    auto canonical = std::filesystem::canonical(common, error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the shared Git directory: {}", error.message()));
    return canonical;
}

std::expected<std::filesystem::path, std::string> git_common_dir(const std::filesystem::path& folder)
{
    return git_common_dir_with_read(GitReadBudget::fresh(), folder);
}

std::expected<GitPlainOutput, std::string> run_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& index_file)
{
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    auto command = git_command(folder);
    for (const auto& argument : arguments)
        command.arg(argument);
    // Must follow git_command, which removes this variable from the environment; set earlier, it
    // would be lost. Without an index file the variable stays removed and Git uses the
    // repository's own index.
    if (index_file)
        command.env("GIT_INDEX_FILE", index_file->string());
    return run_plain_git_command(std::move(command));
}

std::expected<GitPlainOutput, std::string> run_plain_git_command(
    process::Command command, std::optional<std::string> standard_input)
{
    // Whole outputs, but not for ever: a hook that never returns would hold the repository
    // (and its lock) until the application ends.
    auto output = git_workspace::run_bounded_git_command(std::move(command), git_workspace::plain_git_time_limit(),
        std::numeric_limits<std::size_t>::max(), std::move(standard_input));
    if (!output) {
        // Only a failure to start is reworded, by swapping its prefix: "Could not start command:
        // X" becomes "Could not run Git: X". Other errors, such as a passed time limit, go on
        // unchanged.
        constexpr std::string_view not_started = "Could not start command: ";
        if (output.error().starts_with(not_started))
            return std::unexpected(fmt::format("Could not run Git: {}", output.error().substr(not_started.size())));
        return std::unexpected(output.error());
    }
    return GitPlainOutput { output->status, std::move(output->stdout), std::move(output->stderr) };
}

std::expected<std::string, std::string> git_stdout(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& index_file)
{
    auto output = run_git(folder, arguments, index_file);
    if (!output)
        return std::unexpected(output.error());
    return stdout_or_error(output->status, output->stdout, output->stderr,
        [&arguments] { return fmt::format("Git command failed: git {}", joined(arguments)); });
}

std::optional<std::string> optional_git_stdout(
    const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    // A failed run and an empty answer look the same to the caller, so this suits only questions
    // where the reason does not matter.
    auto answer = git_stdout(folder, arguments);
    if (!answer || answer->empty())
        return std::nullopt;
    return std::move(*answer);
}

std::expected<void, std::string> drain_together(int out_fd, int err_fd, std::string& out, std::string& err)
{
    // The handles take ownership at once, so both descriptors are closed on every return,
    // including the error returns below. The caller must not close them again.
    FileHandle out_pipe(out_fd);
    FileHandle err_pipe(err_fd);
    std::array<pollfd, 2> fds { pollfd { out_pipe.get(), POLLIN, 0 }, pollfd { err_pipe.get(), POLLIN, 0 } };
    std::array<std::string*, 2> into { &out, &err };
    char buffer[8192];
    // Poll skips entries with a negative descriptor, so a finished stream is marked with -1 and
    // the loop ends when both are. The wait has no time limit: it lasts until every writer has
    // closed its end.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        for (std::size_t index = 0; index < fds.size(); ++index) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read that returns 0 is what marks the stream as finished.
            if (fds[index].fd < 0 || fds[index].revents == 0)
                continue;
            // One read per stream and round. Reading again without a new poll could block on an
            // empty pipe while the other one fills up.
            ssize_t got = ::read(fds[index].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0)
                return std::unexpected(system_error_text(errno));
            if (got == 0)
                fds[index].fd = -1;
            else
                into[index]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    return {};
}

}
