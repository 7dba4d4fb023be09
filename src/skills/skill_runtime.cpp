/*
 * Builds a folder of generated skill files for agents and swaps it in for the previous one.
 * build_skill_runtime takes the process-wide lock, clears old leftovers, fills a fresh staging
 * folder through build_staging and hands it to activate. For each enabled skill, sync_one_skill
 * validates the source, mirrors its documents into a provider folder and copies that into a second
 * tree below "skills". Nothing touches the live runtime before activate, so a failed build leaves
 * the earlier one in use. Errors pass upward as finished sentences, and each level that owns a
 * folder tries to clean it up.
 */
#include "skills/skill_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "official_skills/publisher_packages.hpp"
#include "release_qa/release_qa.hpp"
#include "skills/file_seams.hpp"
#include "skills/reference_mirror.hpp"
#include "skills/remove_path.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_names.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t bridge_description_limit = 500;
constexpr std::string_view manifest_text
    = R"({"name":"brenvolt-skills","version":"1.0.0","description":"User-selected Tavrin Zedi skills"})";

using Outcome = std::expected<void, std::string>;

/// One build at a time in the process. The guard releases it on every path, an exception
/// included, so a failed build never leaves it taken.
std::mutex& runtime_lock()
{
    static std::mutex lock;
    return lock;
}

// `format` is read at run time and needs one "{}" for the system's text; a malformed pattern
// throws instead of failing to compile.
std::string error_sentence(const char* format, int error)
{
    return fmt::format(fmt::runtime(format), system_error_text(error));
}

// Quotes and escapes a value for a front-matter line: a line break becomes \n inside the quotes,
// so a description cannot end its line or close the block. Invalid UTF-8 is replaced, where the
// default handler would throw.
std::string json_string(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Goes by decoded characters, not bytes, because Unicode white space can take several bytes. The
// answer is a view into the same text.
std::string_view trim_leading_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto [character, length] = utf8::decode_at(text, 0);
        if (!utf8::is_white_space(character))
            break;
        text.remove_prefix(length);
    }
    return text;
}

/// A version-4 UUID as 32 lower-case hexadecimal digits.
std::expected<std::string, std::string> uuid_hex()
{
    auto hex = random_uuid_hex();
    if (!hex)
        return std::unexpected(error_sentence("Could not create the skill runtime: {}", errno));
    return *hex;
}

// A folder that already exists counts as success. `failure` is a pattern with one "{}", as for
// error_sentence.
Outcome make_folder(const fs::path& folder, const char* failure)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(error_sentence(failure, error.value()));
    return {};
}

// O_EXCL makes an entry already at `path` an error instead of overwriting it, so whatever fills a
// folder beforehand must leave the names written here free.
Outcome write_file(const fs::path& path, std::string_view text, const char* failure)
{
    // A new file of the staging folder, with the default permissions (what the creation mask
    // leaves of 0666). Nothing is synced: the folder is swapped in whole, and a crash before
    // that leaves a staging folder the next sync sweeps away.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(error_sentence(failure, errno));
    if (auto written = write_all(file.get(), text.data(), text.size()); !written)
        return std::unexpected(fmt::format(fmt::runtime(failure), written.error()));
    if (auto closed = file.close(); !closed)
        return std::unexpected(fmt::format(fmt::runtime(failure), closed.error()));
    return {};
}

/// Removes earlier syncs' leftovers beside the runtime: "{name}.staging-{32 hex}" and
/// "{name}.trash-{32 hex}". Called under the lock, so no other build owns one of them.
void sweep_stale_folders(const fs::path& parent, const std::string& name)
{
    // Sweeping is only tidying: when the parent cannot be listed, the build goes on without it.
    DIR* listing = ::opendir(parent.c_str());
    if (!listing)
        return;
    std::vector<std::string> stale;
    auto is_leftover = [&](std::string_view entry) {
        for (std::string_view kind : { ".staging-", ".trash-" }) {
            auto prefix = name + std::string(kind);
            // Length and prefix must both fit exactly. For "skill-runtime" the staging prefix has
            // 22 characters, so only entries of 54 are considered, and a user's
            // "skill-runtime.staging-old" is left alone.
            if (entry.size() != prefix.size() + 32 || !entry.starts_with(prefix))
                continue;
            auto suffix = entry.substr(prefix.size());
            if (std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
                return true;
        }
        return false;
    };
    while (auto* entry = ::readdir(listing)) {
        if (is_leftover(entry->d_name))
            stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    // Removal starts after the listing is closed, so the folder does not change while it is read.
    // A failure is ignored; the entry still matches at the next sync.
    for (const auto& entry : stale)
        (void)remove_path_if_present(parent / entry);
}

// Answers the error number, or 0 on success, so the caller can mix it with the number from
// file_seams without reading errno.
int rename_with_flags(const fs::path& from, const fs::path& to, unsigned flags)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0)
        return 0;
    return errno;
}

/// Puts the finished staging folder in place of the runtime. The previous runtime is
/// exchanged with the staging folder in one step, so a starting agent sees either the old
/// or the new runtime, never none; file systems without the exchange get two renames.
Outcome activate(const fs::path& staging, const fs::path& runtime, const fs::path& snapshot)
{
    std::error_code exists_error;
    bool previous = fs::exists(runtime, exists_error);
    // A nonzero answer takes the place of the rename's error, and the rename is not tried.
    int error = file_seams::reach("runtime-exchange");
    // The exchange needs both names to exist. Without a previous runtime, RENAME_NOREPLACE fails
    // if one has appeared since the check instead of replacing it.
    if (error == 0)
        error = rename_with_flags(staging, runtime, previous ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (error == 0) {
        if (previous) {
            // The staging name now holds the previous runtime.
            if (auto removed = remove_path_if_present(staging); !removed)
                std::fprintf(stderr, "The skill runtime was updated, but its previous snapshot %s could not be removed: %s\n",
                    utf8::path_text(staging).c_str(), removed.error().c_str());
        }
        return {};
    }
    // Four cases go on to the plain renames: the flags are not supported (EINVAL, ENOSYS), the
    // runtime vanished after the check (ENOENT), or one appeared after it (EEXIST). Any other
    // error ends here with the runtime untouched.
    if (error != EINVAL && error != ENOSYS && !(error == ENOENT && previous) && !(error == EEXIST && !previous)) {
        auto sentence = fmt::format("Could not activate the skill runtime: {}", system_error_text(error));
        if (auto removed = remove_path_if_present(staging); !removed)
            sentence += fmt::format(". Could not remove staging runtime {}: {}", utf8::path_text(staging), removed.error());
        return std::unexpected(sentence);
    }

    bool moved_aside = false;
    // Asked again because the state may have changed since `previous` was read, which is what
    // ENOENT and EEXIST above point to.
    if (fs::exists(runtime, exists_error)) {
        // rename cannot replace a folder that has content, so the old runtime first moves to its
        // trash name. Until the second rename no runtime exists at that path.
        if (::rename(runtime.c_str(), snapshot.c_str()) != 0) {
            auto rename_error = system_error_text(errno);
            if (auto removed = remove_path_if_present(staging); !removed)
                return std::unexpected(fmt::format("Could not refresh the skill runtime: {}. Could not remove staging runtime {}: {}",
                    rename_error, utf8::path_text(staging), removed.error()));
            return std::unexpected(fmt::format("Could not refresh the skill runtime: {}", rename_error));
        }
        moved_aside = true;
    }
    int injected = file_seams::reach("runtime-final-rename");
    if (injected != 0 || ::rename(staging.c_str(), runtime.c_str()) != 0) {
        auto sentence = fmt::format("Could not activate the skill runtime: {}", system_error_text(injected != 0 ? injected : errno));
        // The second rename failed, so the old runtime is moved back. If that fails too, the
        // sentence names the snapshot path where it can still be found.
        if (moved_aside && ::rename(snapshot.c_str(), runtime.c_str()) != 0)
            sentence += fmt::format(". Could not restore previous runtime from {}: {}", utf8::path_text(snapshot), system_error_text(errno));
        if (auto removed = remove_path_if_present(staging); !removed)
            sentence += fmt::format(". Could not remove staging runtime {}: {}", utf8::path_text(staging), removed.error());
        return std::unexpected(sentence);
    }
    // The new runtime is already active, so a leftover snapshot is only reported on stderr and the
    // sync still succeeds.
    if (moved_aside) {
        if (auto removed = remove_path_if_present(snapshot); !removed)
            std::fprintf(stderr, "The skill runtime was updated, but its previous snapshot %s could not be removed: %s\n",
                utf8::path_text(snapshot).c_str(), removed.error().c_str());
    }
    return {};
}

// Shared by all skills of one build. The references must outlive it, which holds because
// build_staging owns or receives what they point to. `names` gathers the invocation names taken so
// far.
struct SyncContext {
    const fs::path& folder;
    const fs::path& staging;
    const std::vector<SkillBridgeConfig>& skills;
    std::set<std::string> names;
};

// The documents a skill file links (not the skills it mentions), transitively.
Outcome check_required_documents(const skill_dependencies::DependencyReport& report, const fs::path& package_root,
    const fs::path& source)
{
    // The generated bridge will occupy SKILL.md at the mirror's root. For a flat skill "/s/foo.md"
    // the root is "/s", so a referenced "/s/SKILL.md" would land on the same name.
    auto bridge = package_root / "SKILL.md";
    for (const auto& node : report.nodes) {
        if (fs::path(node.path) == bridge && fs::path(node.path) != source)
            return std::unexpected(
                fmt::format("Required skill reference {} collides with the generated root SKILL.md bridge.", node.path));
    }
    std::vector<std::string> stack;
    for (const auto& node : report.nodes) {
        if (fs::path(node.path) == source)
            stack.push_back(node.id);
    }
    std::set<std::string> required;
    // Follows edges to nodes of kind "document" only. A node is pushed only when its insertion
    // into `required` is new, so two documents that link each other do not loop forever.
    while (!stack.empty()) {
        auto id = stack.back();
        stack.pop_back();
        for (const auto& edge : report.edges) {
            if (edge.from != id)
                continue;
            auto node = std::find_if(report.nodes.begin(), report.nodes.end(),
                [&](const auto& candidate) { return candidate.id == edge.to && candidate.kind == "document"; });
            if (node != report.nodes.end() && required.insert(node->id).second)
                stack.push_back(node->id);
        }
    }
    for (const auto& node : report.nodes) {
        // A mirror keeps paths relative to the package root, so a loaded document outside that
        // root has no place in it.
        if (required.contains(node.id) && node.status == "loaded" && !lies_inside(fs::path(node.path), package_root))
            return std::unexpected(
                fmt::format("Required document {} is outside skill package {} and cannot be mirrored with its relative link.",
                    node.path, utf8::path_text(package_root)));
    }
    // This looks at every blocked Markdown or text node inside the package, whether or not the
    // walk above reached it.
    for (const auto& node : report.nodes) {
        fs::path path(node.path);
        if (node.status == "blocked" && lies_inside(path, package_root) && (is_markdown_path(path) || is_text_path(path)))
            return std::unexpected(
                fmt::format("Required skill reference {} cannot be mirrored: the source could not be loaded", node.path));
    }
    return {};
}

// The order matters: all checks of the source come first, then the provider folder is filled and
// checked, and the Claude folder is made from it last. A disabled skill, or one with issues of its
// own, answers success without writing anything.
Outcome sync_one_skill(SyncContext& context, const SkillBridgeConfig& entry)
{
    if (!entry.enabled)
        return {};
    std::error_code error;
    auto resolved = canonical_path(entry.source_path, &error);
    if (!resolved)
        return std::unexpected(fmt::format("Could not open skill {}: {}", entry.source_path, system_error_text(error.value())));
    const fs::path source = *resolved;
    std::error_code kind_error;
    // Tested on the resolved path, so a link inside the folder that leads out of it is refused.
    if (!lies_inside(source, context.folder) || !fs::is_regular_file(source, kind_error) || !is_markdown_path(source))
        return std::unexpected(fmt::format("Skill source is outside the selected folder: {}", entry.source_path));
    auto name = normalize_skill_name(entry.name);
    if (name.empty())
        return std::unexpected(fmt::format("{} does not have a valid invocation name", utf8::path_text(source)));
    // Compared after normalizing, so "My Skill" and "my-skill" collide. The name is also the
    // folder name in the runtime, where two skills would mix their files.
    if (!context.names.insert(name).second)
        return std::unexpected(fmt::format("Two enabled skills use the invocation name `{}`", name));
    auto read = read_skill_file(context.folder, source);
    if (!read)
        return std::unexpected(fmt::format("Could not read {}: {}", utf8::path_text(source), read.error().message));
    const auto& text = read->text;
    // `body` is a view into read->text, so `read` has to stay alive until the bridge text is
    // built.
    auto [front_description, body] = split_front_matter(text);
    auto file_name = source.filename().native();
    bool package = ascii::equal_ignoring_case(utf8::is_valid(file_name) ? file_name : "skill.md", "SKILL.md");
    auto description = front_description ? *front_description : skill_description(body, utf8::lossy_text(file_name));
    auto provider = context.staging / name;
    // A SKILL.md may draw on its own folder; any other Markdown file is measured against the whole
    // skills folder.
    auto package_root = package ? source.parent_path() : context.folder;

    auto analysis = skill_dependencies::analyze(skill_dependencies::AnalysisRequest {
        context.folder.native(), "", "", std::nullopt, context.skills, source.native(), text });
    const auto& report = analysis.report;
    // Without a root of this name the report says nothing about the skill, and an empty issue list
    // must not pass for a good result.
    bool rooted = std::any_of(report.roots.begin(), report.roots.end(), [&](const auto& root) { return root.name == name; });
    if (!rooted)
        return std::unexpected(
            fmt::format("Could not analyze dependencies for skill `{}` before preparing its provider mirror.", name));
    // An issue that has no root, belongs to another root or concerns the whole analysis fails the
    // sync. What remains after the loop are issues of this skill alone.
    for (const auto& issue : report.issues) {
        static const std::set<std::string> whole_analysis { "folder-error", "report-limit", "invalid-preview",
            "diagnostic-limit", "configuration-limit" };
        if (!issue.root_name || *issue.root_name != name || whole_analysis.contains(issue.code))
            return std::unexpected(fmt::format("Could not validate dependencies for skill `{}`: {}", name, issue.message));
    }
    // A skill with problems of its own is left out; the others are still mirrored.
    if (!report.issues.empty())
        return {};
    if (auto checked = check_required_documents(report, package_root, source); !checked)
        return checked;

    // Made only now, so a skill left out above leaves no empty folder in the runtime.
    fs::create_directories(provider, error);
    if (error)
        return std::unexpected(fmt::format("Could not create skill `{}`: {}", name, system_error_text(error.value())));
    // The skill file itself is charged first: a text of 2,000 bytes starts the budget at one file
    // and 2,000 bytes.
    MirrorBudget budget { 1, text.size() };
    // A publisher package is copied whole from its verified files.
    auto publisher = official_skills::mirror_publisher_package(context.folder, source, provider);
    if (!publisher)
        return std::unexpected(fmt::format("Could not prepare publisher resources for skill `{}`: {}", name, publisher.error()));
    if (package) {
        // When the publisher step has filled the folder, the general mirror is skipped, but the
        // references are verified in both cases.
        if (!*publisher) {
            if (auto mirrored = mirror_skill_package(package_root, source, provider, 0, budget); !mirrored)
                return mirrored;
        }
        if (auto verified = verify_mirrored_references(report.nodes, package_root, source, provider); !verified)
            return verified;
    } else if (auto mirrored = mirror_required_references(report.nodes, package_root, source, provider, budget); !mirrored) {
        return mirrored;
    }
    auto bridge = skill_bridge_text(name, description, source, body);
    // The doubled braces survive the first formatting as "{}", which write_file later fills with
    // the error. The mirror must not have left a SKILL.md here, since write_file refuses an
    // existing one.
    if (auto written = write_file(provider / "SKILL.md", bridge, fmt::format("Could not prepare skill `{}`: {{}}", name).c_str()); !written)
        return written;
    // Runs after the bridge is written, so the links in the generated SKILL.md are checked along
    // with those of the mirrored documents.
    if (auto linked = check_package_document_links(provider, provider, 0); !linked)
        return linked;

    auto claude = context.staging / "skills" / name;
    fs::create_directories(claude, error);
    if (error)
        return std::unexpected(fmt::format("Could not create Claude skill `{}`: {}", name, system_error_text(error.value())));
    // A fresh budget, so the second copy is not charged for the files already counted in the
    // first.
    budget = MirrorBudget { 1, text.size() };
    if (*publisher) {
        if (auto copied = official_skills::copy_verified_publisher_package(context.folder, source, provider, claude); !copied)
            return std::unexpected(
                fmt::format("Could not prepare the Claude publisher snapshot for skill `{}`: {}", name, copied.error()));
    } else if (auto mirrored = mirror_skill_package(provider, provider / "SKILL.md", claude, 0, budget); !mirrored) {
        return mirrored;
    }
    if (auto verified = verify_mirrored_references(report.nodes, package_root, source, claude); !verified)
        return verified;
    if (auto written = write_file(claude / "SKILL.md", bridge, fmt::format("Could not prepare Claude skill `{}`: {{}}", name).c_str()); !written)
        return written;
    return check_package_document_links(claude, claude, 0);
}

// Fills the staging folder but never removes it; on an error the caller does that. The plugin's
// own folders and manifest come before the skills.
Outcome build_staging(const fs::path& staging, const fs::path& skills_folder, const std::vector<SkillBridgeConfig>& skills)
{
    std::error_code error;
    auto folder = canonical_path(skills_folder, &error);
    if (!folder)
        return std::unexpected(error_sentence("Could not open the skills folder: {}", error.value()));
    if (auto made = make_folder(staging, "Could not create the skill runtime: {}"); !made)
        return made;
    // Publisher packages are written below it through checks that want every folder on the
    // way in its canonical form.
    auto canonical_staging = canonical_path(staging, &error);
    if (!canonical_staging)
        return std::unexpected(error_sentence("Could not create the skill runtime: {}", error.value()));
    if (auto made = make_folder(staging / ".claude-plugin", "Could not create the Claude skill plugin: {}"); !made)
        return made;
    if (auto made = make_folder(staging / "skills", "Could not create the Claude skills directory: {}"); !made)
        return made;
    if (auto written = write_file(staging / ".claude-plugin" / "plugin.json", manifest_text, "Could not prepare the Claude skill plugin: {}"); !written)
        return written;
    SyncContext context { *folder, *canonical_staging, skills, {} };
    // The first error ends the build, so one bad skill keeps the whole new runtime from being
    // activated.
    for (const auto& entry : skills) {
        if (auto synced = sync_one_skill(context, entry); !synced)
            return synced;
    }
    return {};
}

}

// The description is cut to 500 characters before it is quoted, so the cut cannot fall inside an
// escape or drop the closing quote.
std::string skill_bridge_text(std::string_view name, std::string_view description, const fs::path& source, std::string_view body)
{
    return fmt::format("---\nname: {}\ndescription: {}\n---\n\n<!-- Generated by Tavrin Zedi from {}. Edit the source file, "
                       "not this bridge. -->\n\n{}\n",
        json_string(name), json_string(first_characters(description, bridge_description_limit)), utf8::path_text(source),
        trim_leading_white_space(body));
}

std::expected<void, std::string> build_skill_runtime(const fs::path& runtime, const fs::path& skills_folder,
    const std::vector<SkillBridgeConfig>& skills)
{
    // Held until the function returns, through the swap as well: the sweep below would otherwise
    // delete the staging folder of a build still running.
    std::lock_guard guard(runtime_lock());
    auto last = runtime.filename();
    // A bare "runtime" has no parent to stage in, and a path ending in a separator has no last
    // name to build the sibling names from.
    if (last.empty() || !runtime.has_parent_path() || runtime.parent_path().empty())
        return std::unexpected("The skill runtime location is invalid.");
    auto parent = runtime.parent_path();
    if (auto made = make_folder(parent, "Could not prepare the skill runtime folder: {}"); !made)
        return made;
    auto id = uuid_hex();
    if (!id)
        return std::unexpected(id.error());
    auto name = utf8::is_valid(last.native()) ? last.native() : std::string("skill-runtime");
    sweep_stale_folders(parent, name);
    // Both names are siblings of the runtime and share its parent, which the renames in activate
    // rely on, since rename does not work across file systems. The same id ties staging and trash
    // to one build.
    auto staging = parent / fmt::format("{}.staging-{}", name, *id);
    auto snapshot = parent / fmt::format("{}.trash-{}", name, *id);
    // The runtime has not been touched yet, so removing the staging folder is all the undoing that
    // is needed.
    if (auto built = build_staging(staging, skills_folder, skills); !built) {
        if (auto removed = remove_path_if_present(staging); !removed)
            return std::unexpected(fmt::format("{} Could not remove incomplete runtime {}: {}", built.error(),
                utf8::path_text(staging), removed.error()));
        return built;
    }
    return activate(staging, runtime, snapshot);
}

// Uses one fixed place below the app data folder, so each sync replaces the runtime of the last
// one, and answers that path.
std::expected<fs::path, std::string> sync_skill_runtime(const fs::path& skills_folder, const std::vector<SkillBridgeConfig>& skills)
{
    auto data = release_qa::app_data_dir();
    if (!data)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", data.error()));
    auto runtime = *data / "skill-runtime";
    if (auto built = build_skill_runtime(runtime, skills_folder, skills); !built)
        return std::unexpected(built.error());
    return runtime;
}

}
