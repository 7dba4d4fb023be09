/*
 * Scans a skills folder and builds a sorted list of LocalSkill records, each carrying a
 * fingerprint of the skill's text and its supporting files. scan_local_skills drives the steps in
 * a fixed order: find the candidate files, derive the package folders from them, walk the tree
 * again for support files, then scan each candidate against those results. The second walk needs
 * the packages because it reads deeper inside them. One SupportFingerprints object serves the
 * whole scan, so a file used by several skills is read once and counted once against the shared
 * limits. Errors come back as a sentence and end the scan, while a skill file that cannot be read
 * as text is merely left out.
 */
#include "skills/skill_scan.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/sha256.hpp"
#include "base/siphash.hpp"
#include "base/utf8.hpp"
#include "official_skills/publisher_packages.hpp"
#include "skills/markdown_references.hpp"
#include "skills/mentions.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_names.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

namespace {

// The scan root has depth 0. Folders at depth 8 are still read and those at depth 9 are not, so a
// skill file can lie at most eight folders below the root.
constexpr int candidate_depth_limit = 8;
constexpr int support_depth_limit = 16;
constexpr std::size_t support_file_limit = 5'000;
// This is 64 × 1024 × 1024 bytes. The budget messages below spell out "64 MB", so they have to
// change together with this value.
constexpr std::uint64_t support_byte_limit = 67'108'864;
constexpr std::size_t loose_link_limit = 128;
constexpr int loose_follow_depth = 3;


// Goes through lossy_text, so a name with broken UTF-8 can be tested too.
bool is_hidden_name(const std::string& name)
{
    return utf8::lossy_text(name).starts_with('.');
}

/// One folder's entry names against the walk's budget.
std::expected<std::vector<std::string>, std::string> read_folder_entries(const fs::path& folder, std::size_t& budget)
{
    // Past this point the function leaves only through the closedir below. Failures are therefore
    // kept in `failure` and answered after the handle is released.
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return std::unexpected<std::string>(fmt::format("Could not scan {}: {}", utf8::path_text(folder), system_error_text(errno)));
    std::vector<std::string> names;
    std::optional<std::string> failure;
    while (true) {
        // readdir returns null both at the end of the folder and on an error, and only errno tells
        // them apart. It must be cleared before each call, or a value left by an earlier call
        // would look like a failure.
        errno = 0;
        auto* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                failure = fmt::format("Could not scan {}: {}", utf8::path_text(folder), system_error_text(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Tested only once a further entry has turned up, so a tree with exactly as many entries
        // as the budget still passes. Hidden entries count as well, because callers filter them
        // later. The budget is a reference shared by the whole recursive walk, not an allowance
        // per folder.
        if (budget == 0) {
            failure = "The skills folder contains too many entries to scan safely. Select a smaller skills folder.";
            break;
        }
        --budget;
        names.emplace_back(name);
    }
    ::closedir(listing);
    if (failure)
        return std::unexpected<std::string>(std::move(*failure));
    return names;
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. Both walks rely on
// this to avoid following links, which also keeps them out of link cycles.
std::expected<struct ::stat, std::string> inspect(const fs::path& path)
{
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::unexpected<std::string>(fmt::format("Could not inspect {}: {}", utf8::path_text(path), system_error_text(errno)));
    return status;
}

// Collects the skill files depth first. Going past the depth limit quietly ends that branch,
// whereas an unreadable folder or entry ends the whole scan with its message.
std::expected<void, std::string> collect_skill_candidates(const fs::path& root, const fs::path& folder, int depth,
    std::size_t& budget, std::vector<fs::path>& candidates)
{
    if (depth > candidate_depth_limit)
        return {};
    auto names = read_folder_entries(folder, budget);
    if (!names)
        return std::unexpected<std::string>(names.error());
    // readdir gives no particular order. Sorting makes the walk, and thus the first error it
    // meets, independent of the file system.
    std::sort(names->begin(), names->end());
    bool at_root = folder == root;
    for (const auto& name : *names) {
        if (is_hidden_name(name))
            continue;
        auto path = folder / name;
        auto status = inspect(path);
        if (!status)
            return std::unexpected<std::string>(status.error());
        if (S_ISDIR(status->st_mode)) {
            auto inner = collect_skill_candidates(root, path, depth + 1, budget, candidates);
            if (!inner)
                return inner;
            continue;
        }
        if (!S_ISREG(status->st_mode) || !is_markdown_path(path))
            continue;
        // Directly in the root every Markdown file is a skill of its own. Deeper down only
        // skill.md counts, in any letter case, so root/notes.md is a candidate while
        // root/pdf/notes.md is not.
        if (at_root || (utf8::is_valid(name) && ascii::equal_ignoring_case(name, "skill.md")))
            candidates.push_back(std::move(path));
    }
    return {};
}

// Leaves out the root slash and the empty part that a trailing slash produces, so "/home/a/"
// counts as 2.
std::size_t component_count(const fs::path& path)
{
    std::size_t count = 0;
    for (const auto& part : path) {
        if (!part.empty() && part != "/")
            ++count;
    }
    return count;
}

/// Size and modification time of a support file, or nothing when they are unreadable.
struct SupportFileMetadata {
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};
using Metadata = std::optional<SupportFileMetadata>;

Metadata metadata_of(const struct ::stat& status)
{
    return SupportFileMetadata { static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec };
}

// The second walk, which gathers the text files that skills may refer to. It holds references to
// the root and the package set, so both must outlive it. `files` is ordered by path, which
// fingerprint_package depends on to find one package's files as a single run.
struct SupportWalk {
    const fs::path& root;
    std::size_t root_components;
    const std::set<fs::path>& packages;
    std::size_t budget = folder_entry_limit;
    std::map<fs::path, Metadata> files;

    bool may_read(const fs::path& folder, int depth) const
    {
        if (depth > support_depth_limit)
            return false;
        if (depth <= candidate_depth_limit)
            return true;
        // Inside a package the depth limit counts from the package folder. For a package two
        // folders below the root it comes to 8 + 2 = 10, so depths 9 and 10 are read there but not
        // beside it. As packages lie at depth 8 at most, this never exceeds the overall limit of
        // 16.
        return std::any_of(packages.begin(), packages.end(), [&](const fs::path& package) {
            return lies_inside(folder, package)
                && static_cast<std::size_t>(depth) <= candidate_depth_limit + component_count(package) - root_components;
        });
    }

    // Needs no sorting of names, since the map orders the results. An entry that cannot be
    // inspected fails the whole walk.
    std::expected<void, std::string> walk(const fs::path& folder, int depth)
    {
        if (!may_read(folder, depth))
            return {};
        auto names = read_folder_entries(folder, budget);
        if (!names)
            return std::unexpected<std::string>(names.error());
        for (const auto& name : *names) {
            if (is_hidden_name(name))
                continue;
            auto path = folder / name;
            auto status = inspect(path);
            if (!status)
                return std::unexpected<std::string>(status.error());
            if (S_ISLNK(status->st_mode))
                continue;
            if (S_ISDIR(status->st_mode)) {
                auto inner = walk(path, depth + 1);
                if (!inner)
                    return inner;
                continue;
            }
            if (S_ISREG(status->st_mode) && (is_markdown_path(path) || is_text_path(path)))
                files.emplace(std::move(path), metadata_of(*status));
        }
        return {};
    }
};

// Pads the nanoseconds to nine digits, so 5 seconds and 42 nanoseconds read "5.000000042".
std::string time_text(const SupportFileMetadata& metadata)
{
    return fmt::format("{}.{:09}", metadata.seconds, metadata.nanoseconds);
}

/// The byte stream a fingerprint is taken over.
class FingerprintStream {
public:
    // Ends each text with the byte 0xFF, which valid UTF-8 never contains. Without it the texts
    // "ab" and "c" would feed the hash the same bytes as "a" and "bc".
    void text(std::string_view bytes)
    {
        m_hash.update(bytes);
        m_hash.update("\xFF");
    }

    // Writes the lowest byte first by shifting, so the stream does not depend on the machine's
    // byte order.
    void word(std::uint64_t value)
    {
        char bytes[8];
        for (int at = 0; at < 8; ++at)
            bytes[at] = static_cast<char>(value >> (8 * at));
        m_hash.update(std::string_view(bytes, 8));
    }

    // Hashes the components without their slashes, then a word mixed from their lengths to keep
    // the boundaries. "a/bc" and "ab/c" both feed "abc", but the first mixes lengths 1 and 2 into
    // 2^63 + 2^60 and the second mixes 2 and 1 into 2^62 + 2^61. Empty components, as from a
    // doubled slash, are skipped.
    void path(const fs::path& path)
    {
        std::uint64_t mixed = 0;
        std::string_view text = path.native();
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('/', start);
            if (end == std::string_view::npos)
                end = text.size();
            if (end > start) {
                auto component = text.substr(start, end - start);
                m_hash.update(component);
                mixed = std::rotr(mixed + component.size(), 2);
            }
            start = end + 1;
        }
        word(mixed);
    }

    std::string result() const { return fmt::format("{:016x}", m_hash.finish()); }

private:
    SipHash13 m_hash;
};

// `token` stands for the file's state in a fingerprint. `text` is set only when the file was read
// successfully, and fingerprint_links needs it to follow the file's own links.
struct SupportResult {
    std::string token;
    std::optional<std::string> text;
};

/// The shared state of one scan's support fingerprints.
class SupportFingerprints {
public:
    explicit SupportFingerprints(const fs::path& root)
        : m_root(root)
    {
    }

    // Answers the file's token, reading the file at most once per scan. The pointer stays valid
    // while this object lives, because std::map does not move its entries on insertion. For a path
    // already cached, the metadata argument is ignored and no budget is charged.
    std::expected<const SupportResult*, std::string> fingerprint(const fs::path& path, const Metadata& metadata)
    {
        if (auto cached = m_cache.find(path); cached != m_cache.end())
            return &cached->second;
        auto budget_failure = [&] {
            return std::unexpected<std::string>(fmt::format(
                "Cannot fingerprint support file {}: the skills scan exceeds its {}-file or 64 MB support-content budget.",
                utf8::path_text(path), support_file_limit));
        };
        // The first 5,000 distinct files pass and the next one fails the scan. Files that end up
        // with an error token count as well.
        if (m_files >= support_file_limit)
            return budget_failure();
        SupportResult result;
        if (!metadata) {
            ++m_files;
            result.token = fmt::format("metadata-error:{}", utf8::path_text(path));
        } else if (metadata->size > skill_file_limit) {
            ++m_files;
            // The content is not read here, so size and modification time stand in for it and an
            // edit still changes the token. Such a file costs one file of the budget but no bytes.
            result.token = fmt::format("oversize:{}:{}:{}", utf8::path_text(path), metadata->size, time_text(*metadata));
        } else {
            // Checked against the listed size before reading, so that a file known to exceed the
            // budget is not loaded. The size actually read is checked again below, since the file
            // may have grown in between.
            if (m_bytes + metadata->size > support_byte_limit)
                return budget_failure();
            ++m_files;
            auto read = read_skill_file(m_root, path);
            if (!read) {
                const auto& code = read.error().code;
                // These three codes describe a lasting state of the file and become part of its
                // token. Any other code ends the scan.
                if (code != "read-error" && code != "invalid-utf8" && code != "file-size-limit")
                    return std::unexpected<std::string>(fmt::format("Cannot fingerprint support file {}: {}", utf8::path_text(path), read.error().message));
                m_bytes += metadata->size;
                result.token = fmt::format("{}:{}:{}:{}", code, utf8::path_text(path), metadata->size, time_text(*metadata));
            } else {
                if (m_bytes + read->text.size() > support_byte_limit)
                    return std::unexpected<std::string>(fmt::format(
                        "Cannot fingerprint support file {}: the skills scan exceeds its 64 MB support-content budget.",
                        utf8::path_text(path)));
                m_bytes += read->text.size();
                result.token = sha256_hex(read->text);
                result.text = std::move(read->text);
            }
        }
        auto stored = m_cache.emplace(path, std::move(result)).first;
        return &stored->second;
    }

private:
    const fs::path& m_root;
    std::map<fs::path, SupportResult> m_cache;
    std::size_t m_files = 0;
    std::uint64_t m_bytes = 0;
};

// For linked files that the support walk did not list. A missing or non-regular file gives
// nothing, which fingerprint turns into a "metadata-error" token instead of a failure.
Metadata support_file_metadata(const fs::path& path)
{
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return metadata_of(status);
}

// Looks for U+0000 to U+001F and U+007F to U+009F. It has to decode characters, as a plain byte
// test would misfire: "É" is C3 89 in UTF-8, and 89 falls in the upper range.
bool has_control_character(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (character <= 0x1F || (character >= 0x7F && character <= 0x9F))
            return true;
        offset += length;
    }
    return false;
}

/// The link's document path before checks, or nothing when the link names none we follow.
std::optional<std::string> decoded_link_path(std::string_view destination)
{
    // Drops the query and fragment, so "guide.md#setup" becomes "guide.md". A link of only
    // "#setup" leaves an empty text here.
    auto cut = destination.substr(0, destination.find_first_of("?#"));
    auto decoded = decode_document_link(cut);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

// Lets through only relative paths. The colon test refuses links with a scheme such as "https:",
// and the leading slash must be refused because joining an absolute path onto a folder with
// operator/ discards the folder. Counting tolerates a trailing slash at this stage, while
// fingerprinting refuses it.
bool is_unsupported_link_text(std::string_view decoded, bool refuse_trailing_slash)
{
    return decoded.empty() || decoded.find('\\') != std::string_view::npos || decoded.find(':') != std::string_view::npos
        || has_control_character(decoded) || decoded.starts_with('/') || (refuse_trailing_slash && decoded.ends_with('/'));
}

struct CandidateContext {
    const fs::path& root;
    const std::map<fs::path, Metadata>& support_files;
    SupportFingerprints& fingerprints;
};

// Counts the distinct Markdown files that the body links to directly, without following their
// links. Canonical paths go into a set, so "a.md" and "./a.md#top" count once. The boundary is the
// scan root and not the skill's own folder, so a document shared between skills counts for each of
// them.
std::uint64_t supporting_markdown_count(std::string_view body, const fs::path& base, const fs::path& canonical_folder,
    const fs::path& canonical_skill)
{
    std::set<fs::path> counted;
    for (const auto& destination : markdown_document_links(body)) {
        auto decoded = decoded_link_path(destination);
        if (!decoded || is_unsupported_link_text(*decoded, false))
            continue;
        auto joined = base / *decoded;
        if (crosses_hidden_or_link(canonical_folder, joined))
            continue;
        auto resolved = canonical_path(joined);
        if (!resolved || !lies_inside(*resolved, canonical_folder) || !is_markdown_path(*resolved) || *resolved == canonical_skill)
            continue;
        std::error_code error;
        if (!fs::is_regular_file(*resolved, error))
            continue;
        if (has_hidden_component(resolved->lexically_relative(canonical_folder)))
            continue;
        counted.insert(*resolved);
    }
    return counted.size();
}

std::expected<void, std::string> fingerprint_package(FingerprintStream& stream, const CandidateContext& context,
    const fs::path& package, const fs::path& skill)
{
    // std::filesystem::path compares component by component, so everything below the package forms
    // one run starting here, and the first path outside ends it. Compared as plain strings,
    // "/s/a-b/y.md" would sort before "/s/a/x.md" and end the loop too early.
    for (auto entry = context.support_files.lower_bound(package); entry != context.support_files.end(); ++entry) {
        if (!lies_inside(entry->first, package))
            break;
        // scan_candidate has already put the skill's own text into the stream.
        if (entry->first == skill)
            continue;
        auto token = context.fingerprints.fingerprint(entry->first, entry->second);
        if (!token)
            return std::unexpected<std::string>(token.error());
        // Path and token both go in, so renaming a file changes the fingerprint even when its
        // content stays the same. The path is the full one, so moving the skills folder changes it
        // too.
        stream.path(entry->first);
        stream.text((*token)->token);
    }
    return {};
}

// Fingerprints a loose skill file through its links, breadth first, since it has no folder of its
// own to cover. A link that is refused or missing adds a marker and is passed over, so its later
// repair changes the fingerprint. Only a failure of the shared fingerprints, such as a spent
// budget, is answered as an error.
std::expected<void, std::string> fingerprint_links(FingerprintStream& stream, const CandidateContext& context,
    const fs::path& skill, std::string_view body)
{
    struct Item {
        fs::path path;
        std::string text;
        int depth;
    };
    std::vector<Item> queue;
    queue.push_back(Item { skill, std::string(body), 0 });
    std::set<fs::path> visited;
    std::size_t links = 0;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        // Items are appended while this one is read: keep what it needs.
        auto parent = queue[next].path.has_parent_path() ? queue[next].path.parent_path() : context.root;
        auto depth = queue[next].depth;
        auto destinations = markdown_document_links(queue[next].text);
        for (const auto& destination : destinations) {
            // Goes in before any check, so editing a link's destination counts even when the link
            // is not followed.
            stream.text(destination);
            // The count runs over all followed documents together. The 129th link adds its
            // destination and the marker, then the fingerprint ends there as a success.
            if (++links > loose_link_limit) {
                stream.text("reference-limit");
                return {};
            }
            auto decoded = decoded_link_path(destination);
            if (!decoded) {
                stream.text("invalid-link");
                continue;
            }
            if (is_unsupported_link_text(*decoded, true)) {
                stream.text("unsupported-link");
                continue;
            }
            auto joined = parent / *decoded;
            if (crosses_hidden_or_link(context.root, joined)) {
                stream.text("unsupported-link");
                continue;
            }
            auto resolved = canonical_path(joined);
            if (!resolved) {
                stream.text("missing-link");
                continue;
            }
            stream.path(*resolved);
            if (!lies_inside(*resolved, context.root) || !(is_markdown_path(*resolved) || is_text_path(*resolved))) {
                stream.text("unsupported-link");
                continue;
            }
            if (has_hidden_component(resolved->lexically_relative(context.root))) {
                stream.text("hidden-link");
                continue;
            }
            // Reuses what the support walk recorded, and asks the file system only for files it
            // did not list, such as those below its depth limit.
            auto listed = context.support_files.find(*resolved);
            auto metadata = listed != context.support_files.end() ? listed->second : support_file_metadata(*resolved);
            auto token = context.fingerprints.fingerprint(*resolved, metadata);
            if (!token)
                return std::unexpected<std::string>(token.error());
            stream.text((*token)->token);
            // The skill has depth 0 and documents down to depth 4 are queued. The links of a depth
            // 4 document still add their tokens, but their targets are not opened for further
            // links. `visited` queues each document once, which ends cycles between documents that
            // link to each other.
            if (depth <= loose_follow_depth && (*token)->text && visited.insert(*resolved).second)
                queue.push_back(Item { *resolved, *(*token)->text, depth + 1 });
        }
    }
    return {};
}

/// SHA-256 over each listed file's path and the SHA-256 of its bytes (or the reader's message).
std::string package_digest(const official_skills::PublisherPackage& package)
{
    std::string stream;
    for (const auto& file : package.entry.files) {
        stream += file.path;
        auto bytes = official_skills::read_package_file(package.folder, package.folder / fs::path(file.path),
            official_skills::max_package_file_bytes);
        if (bytes) {
            auto digest = sha256(*bytes);
            stream.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        } else {
            // An unreadable listed file changes the digest instead of failing the scan.
            stream += bytes.error();
        }
    }
    return sha256_hex(stream);
}

// A SKILL.md is named after its folder and another file after its stem, so both pdf/SKILL.md and
// pdf.md start from "pdf". The fallback covers a label that is empty, as for a SKILL.md directly
// in "/", or not valid UTF-8.
std::string default_name_of(const fs::path& path, const std::string& file_name, const fs::path& root)
{
    std::string label;
    if (ascii::equal_ignoring_case(file_name, "SKILL.md")) {
        auto parent = path.has_parent_path() ? path.parent_path() : root;
        label = parent.filename().native();
    } else {
        label = path.stem().native();
    }
    if (label.empty() || !utf8::is_valid(label))
        label = "skill";
    return normalize_skill_name(label);
}

// Has three outcomes: a skill, nothing when the file is to be left out, or an error that ends the
// scan. The order in which parts enter the stream is part of the fingerprint, so reordering them
// changes every skill's value.
std::expected<std::optional<LocalSkill>, std::string> scan_candidate(const CandidateContext& context, const fs::path& path)
{
    auto read = read_skill_file(context.root, path);
    if (!read) {
        // Too large, unreadable or not UTF-8: left out, so that one such file does not
        // take the whole library (and the editor that could fix it) away.
        if (read.error().code != "changed-file")
            return std::nullopt;
        return std::unexpected<std::string>(fmt::format("Could not read {}: {}", utf8::path_text(path), read.error().message));
    }
    const auto& text = read->text;
    auto name = path.filename().native();
    std::string file_name = utf8::is_valid(name) ? name : "skill.md";
    auto base = path.has_parent_path() ? path.parent_path() : context.root;
    auto canonical_folder = canonical_path(context.root).value_or(context.root);
    auto canonical_skill = canonical_path(path).value_or(path);
    auto body = split_front_matter(text).second;

    LocalSkill skill;
    skill.supporting_markdown_count = supporting_markdown_count(body, base, canonical_folder, canonical_skill);
    FingerprintStream stream;
    stream.text(text);
    if (auto package = official_skills::find_publisher_package(context.root, path)) {
        const auto& entry = package->entry;
        // The 1 or 0 marks whether a publisher digest follows, which keeps the two forms of the
        // stream apart.
        stream.word(1);
        stream.text(package_digest(*package));
        skill.source = LocalSkill::Source { entry.id, entry.publisher, entry.repository,
            fmt::format("https://github.com/{}/tree/{}/{}", entry.repository, entry.revision, entry.path), entry.revision, entry.license,
            official_skills::package_modified(package->folder, entry) };
    } else {
        stream.word(0);
    }
    // A SKILL.md owns its folder, so all support files found below it count, linked or not. Any
    // other file is covered only through the links in its body.
    bool package = ascii::equal_ignoring_case(file_name, "SKILL.md") && path.has_parent_path();
    auto support = package ? fingerprint_package(stream, context, path.parent_path(), path)
                           : fingerprint_links(stream, context, path, body);
    if (!support)
        return std::unexpected<std::string>(support.error());
    skill.content_fingerprint = stream.result();
    skill.path = utf8::path_text(path);
    skill.relative_path = lies_inside(path, context.root) ? utf8::path_text(path.lexically_relative(context.root)) : skill.path;
    skill.file_name = file_name;
    skill.default_name = default_name_of(path, file_name, context.root);
    skill.description = skill_description(text, file_name);
    return skill;
}

}

// Keys keep the order in which they are set. "source" is always present and is null for a skill
// without a publisher package.
nlohmann::ordered_json to_json(const LocalSkill& skill)
{
    nlohmann::ordered_json record;
    record["path"] = skill.path;
    record["relativePath"] = skill.relative_path;
    record["fileName"] = skill.file_name;
    record["defaultName"] = skill.default_name;
    record["description"] = skill.description;
    record["supportingMarkdownCount"] = skill.supporting_markdown_count;
    record["contentFingerprint"] = skill.content_fingerprint;
    if (skill.source) {
        const auto& source = *skill.source;
        record["source"] = nlohmann::ordered_json {
            { "catalogId", source.catalog_id },
            { "publisher", source.publisher },
            { "repository", source.repository },
            { "url", source.url },
            { "revision", source.revision },
            { "license", source.license },
            { "modified", source.modified },
        };
    } else {
        record["source"] = nullptr;
    }
    return record;
}

// Resolves the chosen path and makes sure it is a folder. The error_code overload keeps
// is_directory from throwing, so a folder that cannot be inspected is also answered as not being
// one.
std::expected<fs::path, std::string> canonical_skill_folder(const fs::path& selected)
{
    std::error_code error;
    auto resolved = canonical_path(selected, &error);
    if (!resolved)
        return std::unexpected<std::string>(fmt::format("Could not open the skills folder: {}", system_error_text(error.value())));
    std::error_code kind_error;
    if (!fs::is_directory(*resolved, kind_error))
        return std::unexpected<std::string>("The selected skills path is not a folder.");
    return *resolved;
}

std::expected<std::vector<LocalSkill>, std::string> scan_local_skills(const fs::path& folder)
{
    std::error_code error;
    auto resolved = canonical_path(folder, &error);
    if (!resolved)
        return std::unexpected<std::string>(fmt::format("Could not open the skills folder: {}", system_error_text(error.value())));
    // All later paths are built from this canonical root, which lets resolved link targets be
    // compared with it by their leading components.
    const fs::path& root = *resolved;

    std::vector<fs::path> candidates;
    std::size_t budget = folder_entry_limit;
    if (auto walked = collect_skill_candidates(root, root, 0, budget, candidates); !walked)
        return std::unexpected<std::string>(walked.error());
    // Checked before the second walk and before any skill is read. Too many candidates fail the
    // scan, so the list is never silently cut short.
    if (candidates.size() > skill_candidate_limit)
        return std::unexpected<std::string>(fmt::format(
            "The skills folder contains more than {} skills. Select a smaller skills folder so every skill can be discovered.",
            skill_candidate_limit));

    std::set<fs::path> packages;
    for (const auto& candidate : candidates) {
        if (ascii::equal_ignoring_case(candidate.filename().native(), "skill.md"))
            packages.insert(candidate.parent_path());
    }
    // The support walk starts with a full entry budget of its own, whatever the candidate walk has
    // used.
    SupportWalk support { root, component_count(root), packages, folder_entry_limit, {} };
    if (auto walked = support.walk(root, 0); !walked)
        return std::unexpected<std::string>(walked.error());

    SupportFingerprints fingerprints(root);
    CandidateContext context { root, support.files, fingerprints };
    std::vector<LocalSkill> skills;
    for (const auto& candidate : candidates) {
        auto skill = scan_candidate(context, candidate);
        if (!skill)
            return std::unexpected<std::string>(skill.error());
        if (*skill)
            skills.push_back(std::move(**skill));
    }
    // Several skills may share a default name, such as two folders called "pdf" in different
    // places. The path then decides, so their order is the same on every scan.
    std::stable_sort(skills.begin(), skills.end(), [](const LocalSkill& a, const LocalSkill& b) {
        if (a.default_name != b.default_name)
            return a.default_name < b.default_name;
        return a.path < b.path;
    });
    return skills;
}

}
