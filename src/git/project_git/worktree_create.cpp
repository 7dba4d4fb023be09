/*
 * Adds Git worktrees under the application's data folder, either on a new managed branch or on an
 * existing one, and reports path, branch, base commit and shared Git directory. Both jobs resolve
 * the repository, settle and check the branch and its commit, make the private folders, let Git
 * add the worktree, and finally read the Git directory. The checks come before the first folder is
 * made, and a failing step ends the job with its error. A slug and a random short id together name
 * the folder.
 */
#include "git/project_git/worktree_create.hpp"

#include <initializer_list>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "git/project_git/checkpoint.hpp"
#include "git/project_git/git_read.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

// Slugs are pure ASCII, so this counts characters and bytes alike. With a hyphen and the short id,
// a worktree's folder name has at most 28 + 1 + 8 = 37 characters.
constexpr std::size_t slug_limit = 28;

// Explicit ranges are used because a whole code point arrives here: std::isalnum depends on the
// locale and is undefined for values beyond unsigned char.
bool is_ascii_alphanumeric(char32_t character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9');
}

/// The project's folder under "worktrees", made with its parents, the user's alone.
std::expected<std::filesystem::path, std::string> project_worktree_folder(
    const std::filesystem::path& data_dir, const std::filesystem::path& root)
{
    // Repositories whose own folder names give the same slug share this folder, for example /a/app
    // and /b/app. The short id in the worktree's name keeps their worktrees apart.
    auto folder = data_dir / "worktrees" / worktree_project_slug(root);
    for (const auto& level : { data_dir / "worktrees", folder }) {
        if (auto created = create_private_folders(level); !created)
            return std::unexpected(fmt::format("Could not create the Tavrin Zedi worktree folder: {}", created.error().message()));
    }
    return folder;
}

/// Runs "git worktree add" with the path and the further arguments, then closes the new
/// worktree's folder to other users. Its files keep the modes Git gives every checkout (the
/// user's mask, executable bits as tracked): the closed folder alone keeps others out, and
/// the agent's tools see an ordinary checkout.
std::expected<void, std::string> add_private_worktree(
    const std::filesystem::path& root, const std::string& path, std::initializer_list<std::string> further)
{
    // Git accepts options after the path, so one order serves both callers: creation adds "-b",
    // the branch and the commit, recreation just the branch.
    std::vector<std::string> arguments = { "worktree", "add", path };
    arguments.insert(arguments.end(), further);
    if (auto added = git_stdout(root, arguments); !added)
        return std::unexpected(added.error());
    // Its parent is private already, so nobody else reached it meanwhile; a file system
    // without owner permissions keeps it as it is.
    (void)make_private(path);
    return {};
}

// In Git's terms the common directory is the one a repository's linked worktrees share, as opposed
// to the private one a linked worktree has for itself.
std::expected<std::string, std::string> shared_git_dir(const std::filesystem::path& root)
{
    auto common = git_common_dir_with_read(GitReadBudget::fresh(), root);
    if (!common)
        return std::unexpected(common.error());
    return utf8::path_text(*common);
}

}

// The ordered type keeps the keys in the order they are inserted here.
nlohmann::ordered_json to_json(const WorktreeRecord& record)
{
    nlohmann::ordered_json json;
    json["path"] = record.path;
    json["branch"] = record.branch;
    json["baseCommit"] = record.base_commit;
    json["gitDir"] = record.git_dir;
    return json;
}

// Characters that are not ASCII letters or digits become one "-" per run, and none is written at
// the start. "Fix Bug #12!" grows to "fix-bug-12-" and is trimmed to "fix-bug-12".
std::string worktree_label_slug(std::string_view text)
{
    std::string slug;
    std::size_t offset = 0;
    while (offset < text.size() && slug.size() < slug_limit) {
        auto [character, length] = utf8::decode_at(text, offset);
        offset += length;
        auto lowered = utf8::lowercase_character(character);
        // Lowering one character can yield several, so the result is decoded again and the limit
        // is tested once more before each piece.
        for (std::size_t at = 0; at < lowered.size();) {
            if (slug.size() >= slug_limit)
                break;
            auto [piece, piece_length] = utf8::decode_at(lowered, at);
            at += piece_length;
            if (is_ascii_alphanumeric(piece))
                slug += static_cast<char>(piece);
            else if (!slug.empty() && slug.back() != '-')
                slug += '-';
        }
    }
    // A leading "-" cannot occur, so finding nothing means the slug is empty. The end does need
    // trimming: 27 letters and a space fill the limit with a final "-", and 27 characters remain.
    auto first = slug.find_first_not_of('-');
    if (first == std::string::npos)
        return "thread";
    auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// Creation makes "tavrin/" names; branches under the second prefix are accepted as well. The bare
// prefix passes this test, so recreation and merging also let Git check the whole name.
bool is_managed_branch(std::string_view branch)
{
    return branch.starts_with("tavrin/") || branch.starts_with("brenvolt/");
}

// A path ending in a separator has an empty filename and falls back to "project". A valid name
// without ASCII letters or digits still goes through the slug and becomes "thread".
std::string worktree_project_slug(const std::filesystem::path& root)
{
    auto name = root.filename();
    const auto& text = name.native();
    if (text.empty() || text == "." || text == ".." || !utf8::is_valid(text))
        return worktree_label_slug("project");
    return worktree_label_slug(text);
}

// The version and variant digits of a UUID come later in the text, so these eight are random:
// 16^8, about 4.3 billion values. Reuse is not checked here, but Git refuses to create a branch
// that already exists.
std::expected<std::string, std::string> worktree_short_id()
{
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(uuid.error());
    // The hyphenated form starts with the first 8 of the 32 digits.
    return release_qa::uuid_text(*uuid).substr(0, 8);
}

std::expected<WorktreeRecord, std::string> worktree_create_sync(
    const std::string& project_path, const std::string& label, const std::filesystem::path& data_dir)
{
    auto root = checkpoint_repo(project_path);
    if (!root)
        return std::unexpected(root.error());
    auto base = git_stdout(*root, { "rev-parse", "--verify", "HEAD" });
    if (!base)
        return std::unexpected("Isolated worktrees require a repository with at least one commit");
    auto short_id = worktree_short_id();
    if (!short_id)
        return std::unexpected(short_id.error());
    auto slug = worktree_label_slug(label);
    // The label "Fix Bug #12!" with the id 3fa85f64 gives the branch tavrin/fix-bug-12-3fa85f64
    // and the folder fix-bug-12-3fa85f64.
    auto branch = fmt::format("tavrin/{}-{}", slug, *short_id);
    if (auto checked = git_stdout(*root, { "check-ref-format", "--branch", branch }); !checked)
        return std::unexpected(checked.error());
    auto folder = project_worktree_folder(data_dir, *root);
    if (!folder)
        return std::unexpected(folder.error());
    auto path = utf8::path_text(*folder / fmt::format("{}-{}", slug, *short_id));
    // The branch starts at the commit read above and not at HEAD by name, so the base commit in
    // the record is right even if HEAD moves in between.
    if (auto added = add_private_worktree(*root, path, { "-b", branch, *base }); !added)
        return std::unexpected(added.error());
    auto git_dir = shared_git_dir(*root);
    if (!git_dir)
        return std::unexpected(git_dir.error());
    return WorktreeRecord { std::move(path), std::move(branch), std::move(*base), std::move(*git_dir) };
}

std::expected<WorktreeRecord, std::string> worktree_recreate_sync(const std::string& project_path,
    const std::string& branch, const std::string& label, const std::filesystem::path& data_dir)
{
    auto root = checkpoint_repo(project_path);
    if (!root)
        return std::unexpected(root.error());
    if (!is_managed_branch(branch))
        return std::unexpected("That branch is not managed by Tavrin Zedi");
    if (auto checked = git_stdout(*root, { "check-ref-format", "--branch", branch }); !checked)
        return std::unexpected(checked.error());
    // The full refs/heads/ path keeps a tag of the same name from being picked. The doubled braces
    // are fmt's escape, so Git receives ^{commit}, which insists on a commit.
    auto base = git_stdout(*root, { "rev-parse", "--verify", fmt::format("refs/heads/{}^{{commit}}", branch) });
    if (!base)
        return std::unexpected("The isolated branch is no longer available");
    auto short_id = worktree_short_id();
    if (!short_id)
        return std::unexpected(short_id.error());
    auto slug = worktree_label_slug(label);
    auto folder = project_worktree_folder(data_dir, *root);
    if (!folder)
        return std::unexpected(folder.error());
    // A stale registration of a deleted folder would still hold the branch.
    (void)run_git(*root, { "worktree", "prune" });
    auto path = utf8::path_text(*folder / fmt::format("{}-{}", slug, *short_id));
    // Without "-b" Git checks out the existing branch, and it refuses when another registered
    // worktree still has that branch checked out.
    if (auto added = add_private_worktree(*root, path, { branch }); !added)
        return std::unexpected(added.error());
    auto git_dir = shared_git_dir(*root);
    if (!git_dir)
        return std::unexpected(git_dir.error());
    return WorktreeRecord { std::move(path), branch, std::move(*base), std::move(*git_dir) };
}

}
