/*
 * Runs Git's reading commands with capped output and builds the Changes list from its status
 * output. changes_sync resolves the root, read_status runs Git and parse_status turns the bytes
 * into rows, which summarize_changes counts and then trims to the page limit. One budget is passed
 * by reference through the Git runs of a job. A cut status list still gives a result, marked as
 * truncated, while malformed output fails the whole read.
 */
#include "git/git_inspection/inspection.hpp"

#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/project_git/path_bytes.hpp"
#include "git/project_git/untracked_preview.hpp"

namespace tavrin_vazi_lib::git_inspection {

namespace {

namespace fs = std::filesystem;
using project_git::GitReadBudget;

constexpr std::size_t root_query_cap = 32'768;
// Reaching this cap is not an error: parse_status drops the unfinished end and the result is
// marked as truncated. A root path cut by root_query_cap is refused instead.
constexpr std::size_t status_cap = 2'097'152;
constexpr std::size_t changes_limit_max = 2000;

std::unexpected<std::string> unreadable_status()
{
    return std::unexpected(std::string("Git returned an unreadable status list"));
}

// A space means no change on that side of the pair; '?' and '!' come doubled, for untracked and
// ignored files.
bool is_status_letter(char letter)
{
    switch (letter) {
    case ' ':
    case '!':
    case '?':
    case 'A':
    case 'C':
    case 'D':
    case 'M':
    case 'R':
    case 'T':
    case 'U':
        return true;
    default:
        return false;
    }
}

// "AA" and "DD" are made of ordinary letters, so add_entry_rows has to test for these pairs before
// it splits a pair into a staged and an unstaged row.
bool is_unmerged_pair(std::string_view pair)
{
    return pair == "AA" || pair == "AU" || pair == "DD" || pair == "DU" || pair == "UA" || pair == "UD"
        || pair == "UU";
}

/// The fields of the status list: every piece between NUL bytes, and the piece after the
/// last one (empty when the output ends with NUL).
std::vector<std::string_view> status_pieces(std::string_view bytes)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto nul = bytes.find('\0', start);
        if (nul == std::string_view::npos) {
            pieces.push_back(bytes.substr(start));
            return pieces;
        }
        pieces.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
}

/// The rows one status entry stands for, appended to `rows`.
void add_entry_rows(std::vector<ProjectChangeRow>& rows, char x, char y, const std::string& path,
    const std::optional<std::string>& source)
{
    std::string pair { x, y };
    if (pair == "??") {
        rows.push_back({ path, "untracked", "?", source });
        return;
    }
    // Ignored files give no row.
    if (pair == "!!")
        return;
    // A conflict is one row with status "U", whichever of the seven pairs Git printed.
    if (is_unmerged_pair(pair)) {
        rows.push_back({ path, "unstaged", "U", source });
        return;
    }
    // The first letter compares the index with HEAD, the second the working tree with the index.
    // "MM" therefore gives two rows and "M " one; the source of a rename goes on both rows of
    // "RM".
    if (x != ' ')
        rows.push_back({ path, "staged", std::string(1, x), source });
    if (y != ' ')
        rows.push_back({ path, "unstaged", std::string(1, y), source });
}

/// The canonical form of `path`, or the system's reason with `sentence` around it.
std::expected<fs::path, std::string> canonical_or(const fs::path& path, const char* sentence)
{
    // The error_code overload reports a missing or unreadable path without throwing. `sentence` is
    // a format string known only at run time, with one {} for the reason.
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error)
        return std::unexpected(fmt::format(fmt::runtime(sentence), error.message()));
    return canonical;
}

}

nlohmann::ordered_json to_json(const ProjectChanges& changes)
{
    auto rows = nlohmann::ordered_json::array();
    for (const auto& row : changes.rows) {
        nlohmann::ordered_json item;
        item["path"] = project_git::display_path(row.path);
        item["originalPath"] = row.original_path ? nlohmann::ordered_json(project_git::display_path(*row.original_path))
                                                 : nlohmann::ordered_json(nullptr);
        item["area"] = row.area;
        item["status"] = row.status;
        // The exact bytes, for asking about this file again.
        item["pathBytes"] = project_git::path_bytes_text(row.path);
        item["originalPathBytes"] = row.original_path
            ? nlohmann::ordered_json(project_git::path_bytes_text(*row.original_path))
            : nlohmann::ordered_json(nullptr);
        rows.push_back(std::move(item));
    }
    nlohmann::ordered_json json;
    json["rootPath"] = changes.root_path;
    json["rows"] = std::move(rows);
    // The counts were taken before the rows were trimmed, so they can add up to more than the rows
    // listed.
    json["stagedFiles"] = changes.staged_files;
    json["unstagedFiles"] = changes.unstaged_files;
    json["untrackedFiles"] = changes.untracked_files;
    json["changedFiles"] = changes.changed_files;
    json["truncated"] = changes.truncated;
    return json;
}

std::expected<git_workspace::GitRunOutput, std::string> inspection_git(const GitReadBudget& budget,
    const fs::path& folder, const std::vector<std::string>& arguments, std::size_t cap)
{
    // These are options of git itself and must precede the subcommand. The first makes paths match
    // literally, without wildcards; the second keeps the read from using a file system monitor
    // that the configuration names.
    std::vector<std::string> full { "--literal-pathspecs", "-c", "core.fsmonitor=false" };
    full.insert(full.end(), arguments.begin(), arguments.end());
    // A non-zero exit is not turned into an error here: head_commit reads it as "no commit yet".
    // Callers that want it as an error use inspection_output.
    return project_git::run_git_read(budget, folder, full, cap);
}

std::expected<InspectionOutput, std::string> inspection_output(const GitReadBudget& budget,
    const fs::path& folder, const std::vector<std::string>& arguments, std::size_t cap)
{
    auto run = inspection_git(budget, folder, arguments, cap);
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success()) {
        // Git's own message is preferred; the fixed sentence stands in when stderr is blank.
        auto error = project_git::trimmed_git_text(run->stderr);
        if (error.empty())
            return std::unexpected(std::string("Could not inspect Git repository"));
        return std::unexpected(std::move(error));
    }
    return InspectionOutput { std::move(run->stdout), std::move(run->stderr), run->truncated };
}

std::expected<std::string, std::string> repository_root(const GitReadBudget& budget, const fs::path& folder)
{
    // A NUL would cut the text short at the first file call and name another folder.
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    auto canonical = canonical_or(folder, "Could not open the project folder: {}");
    if (!canonical)
        return std::unexpected(canonical.error());

    // `folder` may lie below the root: Git answers with the top of the work tree that contains it.
    auto top = inspection_output(budget, *canonical, { "rev-parse", "--show-toplevel" }, root_query_cap);
    if (!top)
        return std::unexpected(fmt::format("Could not find this project's Git repository: {}", top.error()));
    // The beginning of a path could name another existing folder, so a cut answer is refused.
    if (top->truncated)
        return std::unexpected(std::string("Git repository root is too long"));
    std::string_view text = top->stdout;
    // Just the newline Git adds is removed, since a folder name may itself end in one; trimming
    // all white space would name a different folder.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (!utf8::is_valid(text))
        return std::unexpected(std::string("Repository root is not valid UTF-8"));
    auto root = canonical_or(fs::path(std::string(text)), "Could not open the Git root: {}");
    if (!root)
        return std::unexpected(root.error());
    return root->string();
}

std::expected<std::string, std::string> status_path(std::string_view bytes)
{
    if (auto valid = validate_git_path(bytes); !valid)
        return std::unexpected(valid.error());
    return std::string(bytes);
}

std::expected<std::vector<ProjectChangeRow>, std::string> parse_status(std::string_view bytes, bool cut)
{
    auto pieces = status_pieces(bytes);
    const std::size_t last = pieces.size() - 1;
    // Complete output ends each field with NUL, so uncut output without a final NUL is refused at
    // its first entry.
    const bool ends_with_nul = !bytes.empty() && bytes.back() == '\0';
    std::vector<ProjectChangeRow> rows;
    for (std::size_t index = 0; index < pieces.size();) {
        auto piece = pieces[index];
        // An empty piece is valid at the very end; empty output is this one piece and gives no
        // rows.
        if (piece.empty()) {
            if (index == last)
                break;
            return unreadable_status();
        }
        // Output cut by the cap: the unfinished entry at its end is dropped.
        if (cut && index == last)
            break;
        // The shortest entry is two status letters, a space and one byte of path, as in " M a".
        if (piece.size() < 4 || piece[2] != ' ' || (!cut && !ends_with_nul))
            return unreadable_status();
        char x = piece[0];
        char y = piece[1];
        if (!is_status_letter(x) || !is_status_letter(y))
            return std::unexpected(std::string("Git returned an invalid status code"));
        auto path = status_path(piece.substr(3));
        if (!path)
            return std::unexpected(path.error());

        std::optional<std::string> source;
        ++index;
        // With -z the source of a rename or copy follows as a field of its own: "R  new", NUL,
        // "old", NUL. The index stays in range, because an uncut list has its empty last piece
        // after the entry and a cut one stopped above if the entry was last.
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
            // A rename whose source field was cut off is dropped with it.
            if (cut && index == last)
                break;
            auto original = status_path(pieces[index]);
            if (!original)
                return std::unexpected(original.error());
            source = std::move(*original);
            ++index;
        }
        add_entry_rows(rows, x, y, *path, source);
    }
    return rows;
}

std::expected<StatusRead, std::string> read_status(const GitReadBudget& budget, const fs::path& root)
{
    // -z gives paths unquoted, and --untracked-files=all names each file instead of folding a new
    // folder into one entry, so file_diff_sync can find a file by its path.
    auto output = inspection_output(
        budget, root, { "status", "--porcelain=v1", "-z", "--untracked-files=all" }, status_cap);
    if (!output)
        return std::unexpected(output.error());
    auto rows = parse_status(output->stdout, output->truncated);
    if (!rows)
        return std::unexpected(rows.error());
    return StatusRead { std::move(*rows), output->truncated };
}

ProjectChanges summarize_changes(std::string_view root, std::vector<ProjectChangeRow> rows, bool cut,
    std::size_t limit)
{
    ProjectChanges changes;
    changes.root_path = utf8::lossy_text(root);
    // The views point into the strings of `rows`, so the set is filled and counted before the rows
    // are trimmed and moved. A file with status "MM" adds to both the staged and unstaged counts
    // but once to changed_files.
    std::unordered_set<std::string_view> paths;
    for (const auto& row : rows) {
        if (row.area == "staged")
            ++changes.staged_files;
        else if (row.area == "unstaged")
            ++changes.unstaged_files;
        else if (row.area == "untracked")
            ++changes.untracked_files;
        paths.insert(row.path);
    }
    changes.changed_files = paths.size();
    // Taken before the resize, after which the size could no longer exceed the limit. With `cut`
    // the counts cover just the entries that were read.
    changes.truncated = rows.size() > limit || cut;
    if (rows.size() > limit)
        rows.resize(limit);
    changes.rows = std::move(rows);
    return changes;
}

std::expected<ProjectChanges, std::string> changes_sync(const fs::path& folder, std::uint64_t limit)
{
    auto budget = GitReadBudget::fresh();
    // Checked before any Git run; the bound also lets the later cast to size_t keep the value.
    if (limit < 1 || limit > changes_limit_max)
        return std::unexpected(std::string("Changes limit must be between 1 and 2000"));
    auto root = repository_root(budget, folder);
    if (!root)
        return std::unexpected(root.error());
    auto status = read_status(budget, *root);
    if (!status)
        return std::unexpected(status.error());
    return summarize_changes(*root, std::move(status->rows), status->truncated, static_cast<std::size_t>(limit));
}

std::expected<ProjectChanges, std::string> changes_from_status(std::string_view root, std::string_view status)
{
    // The status text is taken as complete, so one without its final NUL is refused rather than
    // shortened.
    auto rows = parse_status(status, false);
    if (!rows)
        return std::unexpected(rows.error());
    return summarize_changes(root, std::move(*rows), false, default_changes_limit);
}

}
