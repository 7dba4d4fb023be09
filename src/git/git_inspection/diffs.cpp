/*
 * Builds the diff text for the whole repository or for one row of the Changes list, and turns the
 * results into JSON. Both jobs start a fresh read budget, resolve the repository root and hand the
 * same budget to their later Git runs. The bytes are capped, passed through lossy_text and given a
 * closing note when something was cut. A failing step ends the job with its sentence instead of a
 * partial result.
 */
#include "git/git_inspection/diffs.hpp"

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "git/git_inspection/history.hpp"
#include "git/git_inspection/inspection.hpp"
#include "git/project_git/path_bytes.hpp"
#include "git/project_git/untracked_preview.hpp"

namespace tavrin_vazi_lib::git_inspection {

namespace {

namespace fs = std::filesystem;
using project_git::GitReadBudget;

constexpr std::string_view binary_note = "Binary file: text preview unavailable.\n";
// Both truncation notes spell out the size held by diff_preview_limit (524,288 bytes is 512 KiB),
// so they have to change with it.
constexpr std::string_view file_truncation_note = "\n\n[File preview truncated at 512 KiB.]\n";
constexpr std::string_view project_truncation_note
    = "\n\n[Diff preview truncated at 512 KiB. Select a file in Changes to inspect it.]\n";

/// "diff" without external programs, text conversion or colour, then `rest`.
std::vector<std::string> diff_arguments(std::initializer_list<std::string> rest)
{
    std::vector<std::string> arguments { "diff", "--no-ext-diff", "--no-textconv", "--no-color" };
    arguments.insert(arguments.end(), rest);
    return arguments;
}

// `binary` can be set while `text` still holds Git's own diff, when that diff reports binary
// files; for raw binary bytes the text is the note instead.
struct RenderedContent {
    std::string text;
    bool binary = false;
};

/// A file's content or diff as the page shows it; `cut` says the bytes are only its beginning.
RenderedContent render_content(std::string_view bytes, bool cut)
{
    RenderedContent rendered;
    // A NUL marks the bytes as binary in either case. Invalid UTF-8 counts only when the bytes are
    // whole: a cut between the two bytes of "é" (C3 A9) would otherwise turn a text file into a
    // binary one.
    if (bytes.find('\0') != std::string_view::npos || (!cut && !utf8::is_valid(bytes))) {
        rendered.text = binary_note;
        rendered.binary = true;
    } else {
        // Cut content may end in the middle of a character.
        rendered.text = utf8::lossy_text(bytes);
        rendered.binary = diff_reports_binary(rendered.text);
    }
    if (cut)
        rendered.text += file_truncation_note;
    return rendered;
}

bool is_change_area(std::string_view area)
{
    return area == "staged" || area == "unstaged" || area == "untracked";
}

}

nlohmann::ordered_json to_json(const ProjectDiff& diff)
{
    nlohmann::ordered_json json;
    json["text"] = diff.text;
    json["source"] = "repository";
    json["baseline"] = diff.baseline;
    auto paths = nlohmann::ordered_json::array();
    for (const auto& path : diff.untracked_paths)
        paths.push_back(project_git::display_path(path));
    json["untrackedPaths"] = std::move(paths);
    json["untrackedTruncated"] = diff.untracked_truncated;
    json["truncated"] = diff.truncated;
    return json;
}

nlohmann::ordered_json to_json(const FileDiff& diff)
{
    nlohmann::ordered_json json;
    json["path"] = project_git::display_path(diff.path);
    json["area"] = diff.area;
    json["text"] = diff.text;
    json["binary"] = diff.binary;
    json["truncated"] = diff.truncated;
    return json;
}

bool diff_reports_binary(std::string_view text)
{
    std::size_t start = 0;
    // After a final newline `start` equals the size; substr accepts that and yields one last empty
    // line, which ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // Content lines of a text diff begin with a space, '+' or '-', so a changed line quoting
        // these words does not match.
        if (line.starts_with("Binary files ") || line == "GIT binary patch")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

std::expected<ProjectDiff, std::string> project_diff_sync(const fs::path& folder)
{
    auto budget = GitReadBudget::fresh();
    auto root = repository_root(budget, folder);
    if (!root)
        return std::unexpected(root.error());
    auto head = head_commit(budget, *root);
    if (!head)
        return std::unexpected(head.error());

    // Without a commit there is nothing to compare against: what is staged, then the working
    // tree against the index.
    std::vector<std::vector<std::string>> runs;
    if (*head) {
        runs.push_back(diff_arguments({ "HEAD", "--" }));
    } else {
        runs.push_back(diff_arguments({ "--cached", "--" }));
        // A file staged and then edited again appears in both runs.
        runs.push_back(diff_arguments({ "--" }));
    }
    std::string joined;
    bool truncated = false;
    for (const auto& arguments : runs) {
        auto run = inspection_output(budget, *root, arguments, diff_preview_limit);
        if (!run)
            return std::unexpected(run.error());
        joined += run->stdout;
        truncated = truncated || run->truncated;
    }
    // The cap applies to each run, so two uncut runs can still exceed it together: 400,000 and
    // 200,000 bytes give 600,000, above 524,288.
    truncated = truncated || joined.size() > diff_preview_limit;

    ProjectDiff diff;
    // Cut in bytes before the conversion, so that a character split at the limit still goes
    // through lossy_text.
    diff.text = utf8::lossy_text(std::string_view(joined).substr(0, diff_preview_limit));
    if (truncated)
        diff.text += project_truncation_note;
    diff.truncated = truncated;
    diff.baseline = *head ? "HEAD" : "the empty repository";

    // A plain Git diff leaves untracked files out, so their paths come from the status list.
    auto status = read_status(budget, *root);
    if (!status)
        return std::unexpected(status.error());
    std::size_t untracked = 0;
    for (auto& row : status->rows) {
        if (row.area != "untracked")
            continue;
        // Counting goes on past the limit for the flag below: with 501 files, 500 are listed and
        // the count of 501 marks the list as truncated.
        if (++untracked <= untracked_paths_limit)
            diff.untracked_paths.push_back(std::move(row.path));
    }
    diff.untracked_truncated = untracked > untracked_paths_limit || status->truncated;
    return diff;
}

std::expected<FileDiff, std::string> file_diff_sync(const fs::path& folder, const std::string& path,
    const std::string& area)
{
    auto budget = GitReadBudget::fresh();
    if (auto valid = validate_git_path(path); !valid)
        return std::unexpected(valid.error());
    if (!is_change_area(area))
        return std::unexpected(std::string("Git change area is invalid"));
    auto root = repository_root(budget, folder);
    if (!root)
        return std::unexpected(root.error());
    auto status = read_status(budget, *root);
    if (!status)
        return std::unexpected(status.error());

    // The row as it stands now: one that was committed or reverted since the page listed
    // it is refused rather than diffed.
    auto row = std::find_if(status->rows.begin(), status->rows.end(),
        [&](const ProjectChangeRow& candidate) { return candidate.path == path && candidate.area == area; });
    // Path and area are matched together because a file with both staged and unstaged edits has a
    // row in each group. A row lost because the status output was cut is refused here too.
    if (row == status->rows.end())
        return std::unexpected(
            std::string("This file is no longer present in the selected Changes group; refresh Changes"));

    RenderedContent rendered;
    bool cut = false;
    if (area == "untracked") {
        auto preview = preview_untracked_file(*root, path);
        if (!preview)
            return std::unexpected(preview.error());
        cut = preview->truncated;
        std::string_view bytes(reinterpret_cast<const char*>(preview->bytes.data()), preview->bytes.size());
        rendered = render_content(bytes, cut);
    } else {
        auto arguments = diff_arguments({});
        if (area == "staged")
            arguments.push_back("--cached");
        // The separator keeps a path that begins with a dash from being read as an option;
        // inspection_git adds --literal-pathspecs, so a '*' in a name matches itself.
        arguments.push_back("--");
        arguments.push_back(path);
        // A rename needs both names: limited to the new one, Git would show the whole file as
        // added.
        if (row->original_path)
            arguments.push_back(*row->original_path);
        auto run = inspection_output(budget, *root, arguments, diff_preview_limit);
        if (!run)
            return std::unexpected(run.error());
        cut = run->truncated;
        rendered = render_content(run->stdout, cut);
    }
    return FileDiff { path, area, std::move(rendered.text), rendered.binary, cut };
}

}
