/*
 * Collects what a commit message is written from, and fingerprints it so that later changes can be
 * noticed. read_context resolves the folder, reads HEAD, branch, status, diffs and new files
 * through Git under one shared budget, then reads HEAD, branch and status again and gives up if
 * they differ. Tokens are hashed from the full texts, and only afterwards are the texts cut to
 * preview size. The first failure ends the read with a message; no partial context is returned.
 */
#include "git/commit_message/context.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/utf8.hpp"
#include "git/git_inspection/inspection.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::commit_message {

namespace {

namespace fs = std::filesystem;

constexpr const char* moved_sentence = "Git changed while the commit draft was being prepared. Read the context again.";

// Keeps a missing value apart from any real one: no branch gives None, while a branch called None
// gives Some("None"). Escaping does the same for quotes, so a"b becomes Some("a\"b").
std::string quoted_option(const std::optional<std::string>& value)
{
    if (!value)
        return "None";
    std::string text = "Some(\"";
    for (char c : *value) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\")";
}

/// One new file's signature line: its path's length, the path, its size and its modification
/// time in nanoseconds, of the path itself.
std::expected<std::string, std::string> new_file_line(const fs::path& root, std::string_view path)
{
    struct stat status { };
    auto full = root.native() + "/" + std::string(path);
    // lstat describes a symbolic link itself, so a link with a missing target still works. Failure
    // usually means the file went away after Git listed it.
    if (::lstat(full.c_str(), &status) != 0)
        return std::unexpected("New files changed while the commit draft was being prepared.");
    std::int64_t seconds = status.st_mtim.tv_sec;
    std::int64_t nanoseconds = status.st_mtim.tv_nsec;
    std::uint64_t since_epoch = 0;
    // Times before 1970 stay at 0, since a negative number of seconds would wrap round when made
    // unsigned.
    if (seconds >= 0) {
        constexpr std::uint64_t billion = 1'000'000'000;
        auto whole = static_cast<std::uint64_t>(seconds);
        // The limit is rearranged into a division so that the check itself cannot overflow. Two
        // seconds and 5 nanoseconds give 2000000005.
        if (whole > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(nanoseconds)) / billion)
            return std::unexpected("Cannot inspect new file timestamps.");
        since_epoch = whole * billion + static_cast<std::uint64_t>(nanoseconds);
    }
    // The leading length keeps paths that contain colons or line breaks unambiguous. A 12-byte
    // a.txt with the time above gives "5:a.txt:12:2000000005".
    return fmt::format("{}:{}:{}:{}\n", path.size(), path, static_cast<std::uint64_t>(status.st_size), since_epoch);
}

}

nlohmann::ordered_json to_json(const CommitMessageContext& context)
{
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    // An ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json json;
    json["rootPath"] = context.root_path;
    json["headOid"] = optional(context.head_oid);
    json["branch"] = optional(context.branch);
    json["token"] = context.token;
    json["stagedToken"] = context.staged_token;
    json["changesToken"] = context.changes_token;
    json["hasChanges"] = context.has_changes;
    json["hasStaged"] = context.has_staged;
    json["status"] = context.status;
    json["diff"] = context.diff;
    json["stagedDiff"] = context.staged_diff;
    json["untrackedPaths"] = context.untracked_paths;
    json["previewTruncated"] = context.preview_truncated;
    return json;
}

std::string_view preview_text(std::string_view text)
{
    if (text.size() <= preview_bytes)
        return text;
    // Index end is the first byte left out, and it exists because the text is longer than the
    // limit. If a three-byte character starts at 12287, byte 12288 is a continuation, so the end
    // moves back to 12287 and the whole character is dropped. If one starts at 12288, nothing
    // moves.
    auto end = preview_bytes;
    // Back off over continuation bytes to the start of the character the mark cuts.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Hashing each length before its bytes keeps the boundaries between parts: "ab", "c" and "a", "bc"
// give different tokens. A length of 300 is hashed as the bytes 2c 01 followed by six zeros.
std::string context_token(const std::vector<std::string_view>& parts)
{
    auto* digest = EVP_MD_CTX_new();
    if (!digest)
        throw std::bad_alloc();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    for (auto part : parts) {
        std::array<unsigned char, 8> length {};
        auto size = static_cast<std::uint64_t>(part.size());
        for (std::size_t at = 0; at < 8; ++at)
            length[at] = static_cast<unsigned char>(size >> (8 * at));
        EVP_DigestUpdate(digest, length.data(), length.size());
        EVP_DigestUpdate(digest, part.data(), part.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum {};
    unsigned int sum_length = 0;
    EVP_DigestFinal_ex(digest, sum.data(), &sum_length);
    EVP_MD_CTX_free(digest);
    std::string hex;
    for (unsigned int at = 0; at < sum_length; ++at)
        hex += fmt::format("{:02x}", sum[at]);
    return hex;
}

std::string head_and_branch_text(const std::optional<std::string>& head, const std::optional<std::string>& branch)
{
    return quoted_option(head) + ":" + quoted_option(branch);
}

std::expected<CommitMessageContext, std::string> read_context(const std::string& project_folder)
{
    auto budget = project_git::GitReadBudget::fresh();
    std::error_code error;
    auto folder = fs::canonical(project_folder, error);
    // A file system call stops at the first NUL and could resolve a shorter path than the one
    // given, so such a path is refused even when canonical succeeded.
    if (project_folder.find('\0') != std::string::npos)
        error = std::make_error_code(std::errc::invalid_argument);
    if (error)
        return std::unexpected(fmt::format("Cannot open the project folder: {}", error.message()));
    auto root_text = git_inspection::repository_root(budget, folder);
    if (!root_text)
        return std::unexpected(root_text.error());
    fs::path root(*root_text);
    // Both sides are compared as paths after links in the given folder were resolved, so a link to
    // the root is accepted while a subfolder is refused.
    if (folder.compare(root) != 0)
        return std::unexpected("Open the repository root before preparing a commit message.");

    const std::vector<std::string> head_arguments { "rev-parse", "--verify", "--quiet", "HEAD" };
    const std::vector<std::string> branch_arguments { "symbolic-ref", "--quiet", "--short", "HEAD" };
    const std::vector<std::string> status_arguments { "-c", "core.fsmonitor=false", "status", "--porcelain=v1",
        "--untracked-files=all" };
    auto head = project_git::probe_git_stdout(budget, root, head_arguments);
    if (!head)
        return std::unexpected(head.error());
    auto branch = project_git::probe_git_stdout(budget, root, branch_arguments);
    if (!branch)
        return std::unexpected(branch.error());
    auto status = project_git::read_git_stdout(budget, root, status_arguments);
    if (!status)
        return std::unexpected(status.error());
    // These options keep Git from calling a file system monitor, external diff program or text
    // converter set in the configuration, so the diff is Git's own. Full object ids keep
    // abbreviation lengths out of the hashed text.
    auto diff = [&](std::vector<std::string> tail) {
        std::vector<std::string> arguments { "-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv",
            "--full-index" };
        arguments.insert(arguments.end(), tail.begin(), tail.end());
        return project_git::read_git_stdout(budget, root, arguments);
    };
    auto staged = diff({ "--cached", "--" });
    if (!staged)
        return std::unexpected(staged.error());
    auto unstaged = diff({ "--" });
    if (!unstaged)
        return std::unexpected(unstaged.error());
    std::string changes;
    // Before the first commit there is no HEAD to compare with, so the staged and working diffs
    // are joined under headings instead.
    if (!*head) {
        changes = fmt::format("Staged changes:\n{}\nWorking changes:\n{}", *staged, *unstaged);
    } else {
        auto against_head = diff({ "HEAD", "--" });
        if (!against_head)
            return std::unexpected(against_head.error());
        changes = std::move(*against_head);
    }

    // With -z Git separates names by NUL and does not quote them, so names with spaces, quotes or
    // line breaks arrive exactly as they are.
    auto listed = project_git::read_git_output(
        budget, root, { "-c", "core.fsmonitor=false", "ls-files", "--others", "--exclude-standard", "-z" });
    if (!listed)
        return std::unexpected(listed.error());
    if (!listed->status.success())
        return std::unexpected("Cannot inspect new files for a commit draft.");
    if (!utf8::is_valid(listed->stdout))
        return std::unexpected("A new filename cannot be represented in the commit draft.");
    std::vector<std::string> new_files;
    std::string_view rest = listed->stdout;
    // Cuts at each NUL, so "a", NUL, "b", NUL gives a and b. A last piece without a NUL is still
    // taken, and empty pieces are dropped.
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto piece = rest.substr(0, end);
        if (!piece.empty())
            new_files.emplace_back(piece);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // Exactly 500 new files are still accepted. Checking here avoids inspecting each file of a
    // list that will be refused.
    if (new_files.size() > most_new_files)
        return std::unexpected("There are too many new files to prepare an automatic commit draft. Write the message manually.");
    std::string signature;
    for (const auto& path : new_files) {
        auto line = new_file_line(root, path);
        if (!line)
            return std::unexpected(line.error());
        signature += *line;
    }

    // The reads above are separate Git runs, so a commit, branch switch or staging in between
    // could mix two states. Repeating the same three queries and comparing the results catches
    // this.
    auto head_again = project_git::probe_git_stdout(budget, root, head_arguments);
    if (!head_again)
        return std::unexpected(head_again.error());
    auto branch_again = project_git::probe_git_stdout(budget, root, branch_arguments);
    if (!branch_again)
        return std::unexpected(branch_again.error());
    auto status_again = project_git::read_git_stdout(budget, root, status_arguments);
    if (!status_again)
        return std::unexpected(status_again.error());
    if (*head_again != *head || *branch_again != *branch || *status_again != *status)
        return std::unexpected(moved_sentence);

    CommitMessageContext context;
    auto head_branch = head_and_branch_text(*head, *branch);
    // The three tokens move for different reasons. Staging an edit to a tracked file changes the
    // general and staged tokens, but with a HEAD the changes token stays the same, because the
    // diff against HEAD does. The parts are views, so the joined head and branch text needs its
    // own variable to outlive the calls.
    context.token = context_token({ head_branch, *status, *staged, *unstaged, signature });
    context.staged_token = context_token({ head_branch, *staged });
    context.changes_token = context_token({ head_branch, changes, signature });
    std::size_t listed_bytes = 0;
    for (const auto& path : new_files) {
        // Stops at the first path that does not fit, so the list is always a beginning of Git's.
        // With 96-byte paths, each costing 100, 327 fit and the next would reach 32800.
        if (listed_bytes + path.size() + 4 > new_file_list_budget)
            break;
        listed_bytes += path.size() + 4;
        context.untracked_paths.push_back(path);
    }
    // Uses the full sizes, and a shortened list of new files counts as truncation too.
    context.preview_truncated = status->size() > preview_bytes || changes.size() > preview_bytes
        || staged->size() > preview_bytes || context.untracked_paths.size() < new_files.size();
    context.status = std::string(preview_text(*status));
    context.diff = std::string(preview_text(changes));
    context.staged_diff = std::string(preview_text(*staged));
    context.has_changes = !status->empty();
    context.has_staged = !staged->empty();
    context.root_path = *root_text;
    // Moved out only now, because the token text and the check for a missing HEAD needed these
    // values.
    context.head_oid = std::move(*head);
    context.branch = std::move(*branch);
    return context;
}

}
