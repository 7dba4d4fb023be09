/*
 * Recognises skill packages that came from a publisher by the receipt in their folder, and decides
 * whether they still match the catalogue. A receipt only selects a catalogue entry; the sizes and
 * hashes that count are the entry's own. Lookups climb from a path towards the skills folder, then
 * the package's files are read and hashed and its tree is walked for additions. Reads and writes
 * share one path discipline: components are examined for links, folders are opened one by one from
 * the package root, and the path is examined again afterwards. The copying functions at the end
 * build on these checks and write only files the entry lists.
 */
#include "official_skills/publisher_packages.hpp"

#include <cerrno>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::official_skills {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Covers both ways a listed document can fail: the caller's bytes differ from the entry, or
// something else in the package does.
constexpr const char* changed_on_disk = "This publisher skill has changed on disk. Install an original copy before using it.";

// The folders above `path`, nearest first, down to the skills folder itself.
template<typename Each>
void for_each_candidate_folder(const fs::path& skills_folder, const fs::path& path, Each each)
{
    // The walk starts at the parent, so when `path` is itself a package folder, a receipt directly
    // inside it is not looked at. Callers pass something within the package, such as its SKILL.md.
    for (auto folder = path.parent_path(); skills::lies_inside(folder, skills_folder); folder = folder.parent_path()) {
        if (!each(folder))
            return;
        // The parent of "/" is "/" again, so without this stop a skills folder at the file system
        // root would loop forever.
        if (!folder.has_relative_path() || folder == folder.parent_path())
            return;
    }
}

/// `path` below `root`, component by component; none when `root` is not a prefix.
std::optional<fs::path> relative_below(const fs::path& root, const fs::path& path)
{
    // With root "/s/pkg", the path "/s/pkg/docs/a.md" gives "docs/a.md" and "/s/pkg" gives an
    // empty path, which still counts as a match. "/s/pkg2" gives none, because whole components
    // are compared and not characters.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end())
            break; // a trailing separator
        if (p == path.end() || *r != *p)
            return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) {
        if (!p->empty())
            rest /= *p;
    }
    return rest;
}

// Compares two paths while ignoring empty components, so "/s/pkg/" equals "/s/pkg". Nothing is
// resolved: "." and ".." are compared as ordinary names.
bool same_components(const fs::path& a, const fs::path& b)
{
    auto x = a.begin();
    auto y = b.begin();
    auto skip_empty = [](fs::path::iterator& it, const fs::path& path) {
        while (it != path.end() && it->empty())
            ++it;
    };
    while (true) {
        skip_empty(x, a);
        skip_empty(y, b);
        if (x == a.end() || y == b.end())
            return x == a.end() && y == b.end();
        if (*x != *y)
            return false;
        ++x;
        ++y;
    }
}

/// Pairs a receipt with the recognised entry it was written for.
bool receipt_files_match(const Receipt& receipt, const OfficialSkillCatalogEntry& entry)
{
    // The order of the files does not matter. Equal counts, with each entry file found, leave no
    // room for an extra receipt file as long as the entry's paths are distinct.
    if (receipt.files.size() != entry.files.size())
        return false;
    for (const auto& file : entry.files) {
        bool found = false;
        for (const auto& listed : receipt.files)
            found = found || (listed.path == file.path && listed.size == file.size && listed.executable == file.executable && listed.sha256 == file.sha256);
        if (!found)
            return false;
    }
    return true;
}

// State shared by all levels of one tree walk. `expected` is a reference and must outlive the
// walk; `budget` falls by one for each directory entry met, at whatever depth, so it bounds the
// whole tree and not one folder.
struct Walk {
    const std::set<fs::path>& expected;
    std::size_t budget = package_walk_budget;
};

/// True when the tree below `folder` holds anything the entry does not list; a failure is an
/// unexpected answer (the caller counts it as a change).
std::expected<bool, std::string> package_tree_modified(const fs::path& root, const fs::path& folder, Walk& walk)
{
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return std::unexpected(error.message());
    for (const auto& entry : listing) {
        // Running out counts as a change: a tree with exactly as many entries as the budget can
        // pass, one more entry cannot.
        if (walk.budget == 0)
            return true;
        --walk.budget;
        // lstat describes a link itself, not its target, so the next check sees links, and the
        // walk never descends through one.
        struct ::stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0)
            return std::unexpected(system_error_text(errno));
        if (S_ISLNK(status.st_mode))
            return true;
        auto name = entry.path().filename().string();
        // The receipt is not among the entry's files, so it must be skipped here. The exemption
        // holds only at the package root; the same name deeper down goes through the ordinary
        // checks.
        if (folder == root && name == receipt_file_name)
            continue;
        // Finder may leave .DS_Store in any folder, so a regular file of that name is tolerated.
        // Other unlisted files, and sockets, pipes or devices under any name, are changes.
        if (!S_ISDIR(status.st_mode)) {
            if (S_ISREG(status.st_mode) && (name == ".DS_Store" || walk.expected.contains(entry.path())))
                continue;
            return true;
        }
        // Running a package's Python scripts makes Python write this folder, which must not turn
        // the package into a changed one. It may hold only regular files ending in ".pyc":
        // "tool.cpython-311.pyc" passes, while a bare ".pyc", a subfolder or a link does not.
        if (name == "__pycache__") {
            fs::directory_iterator cache(entry.path(), error);
            if (error)
                return std::unexpected(error.message());
            for (const auto& compiled : cache) {
                if (walk.budget == 0)
                    return true;
                --walk.budget;
                struct ::stat inner {};
                if (::lstat(compiled.path().c_str(), &inner) != 0)
                    return std::unexpected(system_error_text(errno));
                auto file = compiled.path().filename().string();
                auto dot = file.rfind('.');
                if (!S_ISREG(inner.st_mode) || dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "pyc")
                    return true;
            }
            continue;
        }
        // The catalogue lists files, not folders, so a folder belongs to the package only when a
        // listed file lies below it. An added empty folder is therefore a change too.
        bool holds_expected = false;
        for (const auto& path : walk.expected)
            holds_expected = holds_expected || relative_below(entry.path(), path).has_value();
        if (!holds_expected)
            return true;
        // A failure and a found change both end the whole walk at once; only a clear "unchanged"
        // lets this level go on to its next entry.
        auto inner = package_tree_modified(root, entry.path(), walk);
        if (!inner || *inner)
            return inner;
    }
    return false;
}

}

std::expected<Receipt, std::string> parse_receipt(std::string_view bytes)
{
    // A key named twice in any object refuses the receipt: the parser would keep the last.
    bool repeated = false;
    // One set of seen keys per object still open, innermost last. The same key in two different
    // `files` objects is fine; only a repeat within one object counts.
    std::vector<std::set<std::string>> open;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& value) {
        if (event == Json::parse_event_t::object_start)
            open.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open.empty())
            open.pop_back();
        else if (event == Json::parse_event_t::key && !open.empty() && !open.back().insert(value.get<std::string>()).second)
            repeated = true;
        // True keeps the value; the callback only observes and never filters.
        return true;
    };
    Json parsed;
    try {
        parsed = Json::parse(bytes, watch);
    } catch (const Json::exception& error) {
        return std::unexpected<std::string>(error.what());
    }
    if (repeated)
        return std::unexpected<std::string>("duplicate field");
    // The order matters: it is the order of the array form, and the positions 0 to 6 are used to
    // read `fields` below.
    static const char* const keys[] = { "schema", "catalogId", "publisher", "repository", "path", "revision", "files" };
    Json fields = Json::array();
    if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items()) {
            bool known = false;
            for (const char* wanted : keys)
                known = known || key == wanted;
            if (!known)
                return std::unexpected(fmt::format("unknown field `{}`", key));
        }
        // Copies the values into positional order, so the object and array forms share the type
        // checks that follow.
        for (const char* key : keys) {
            if (!parsed.contains(key))
                return std::unexpected(fmt::format("missing field `{}`", key));
            fields.push_back(parsed[key]);
        }
    } else if (parsed.is_array() && parsed.size() == 7) {
        fields = parsed;
    } else {
        return std::unexpected<std::string>("invalid type, expected struct Receipt");
    }
    Receipt receipt;
    // Accepts non-negative whole numbers however the library stores them. A value written as 1.0
    // is a float and is refused.
    if (!fields[0].is_number_unsigned() && !(fields[0].is_number_integer() && fields[0].get<std::int64_t>() >= 0))
        return std::unexpected<std::string>("invalid type for `schema`, expected u32");
    auto schema = fields[0].get<std::uint64_t>();
    // 4294967295 is the largest value accepted; 4294967296 is refused. Whether the schema is a
    // supported one is decided in find_publisher_package.
    if (schema > 0xffff'ffffULL)
        return std::unexpected<std::string>("invalid value for `schema`, expected u32");
    receipt.schema = schema;
    std::string* texts[] = { &receipt.catalog_id, &receipt.publisher, &receipt.repository, &receipt.path, &receipt.revision };
    // Position 0 is the schema, so text i comes from position i + 1: i = 0 reads catalogId and i =
    // 4 reads revision.
    for (std::size_t i = 0; i < 5; ++i) {
        if (!fields[i + 1].is_string())
            return std::unexpected(fmt::format("invalid type for `{}`, expected a string", keys[i + 1]));
        *texts[i] = fields[i + 1].get<std::string>();
    }
    if (!fields[6].is_array())
        return std::unexpected<std::string>("invalid type for `files`, expected a sequence");
    for (const auto& file : fields[6]) {
        auto read = parse_package_file(file);
        if (!read)
            return std::unexpected(read.error());
        receipt.files.push_back(std::move(*read));
    }
    return receipt;
}

std::string receipt_text(const Receipt& receipt)
{
    // ordered_json keeps the keys in the order written here, where plain json would sort them.
    // parse_receipt accepts the result, since all seven keys are present.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& file : receipt.files)
        files.push_back(package_file_json(file));
    nlohmann::ordered_json object = {
        { "schema", receipt.schema },
        { "catalogId", receipt.catalog_id },
        { "publisher", receipt.publisher },
        { "repository", receipt.repository },
        { "path", receipt.path },
        { "revision", receipt.revision },
        { "files", files },
    };
    return object.dump();
}

Receipt receipt_for(const OfficialSkillCatalogEntry& entry)
{
    // Schema 1 is the only one find_publisher_package accepts, so a new number here needs a
    // matching change there.
    return { 1, entry.id, entry.publisher, entry.repository, entry.path, entry.revision, entry.files };
}

std::expected<void, std::string> inspect_package_path(const fs::path& root, const fs::path& target)
{
    // The target must exist, and both paths must already be in canonical form. The loop looks for
    // links only from the root downwards; a link above the root shows up in the canonical
    // comparison at the end and is refused as well.
    auto rest = relative_below(root, target);
    if (!rest)
        return std::unexpected<std::string>("Official skill path escapes its package.");
    auto examine = [](const fs::path& path) -> std::expected<void, std::string> {
        struct ::stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return std::unexpected(fmt::format("Could not inspect {}: {}", path.string(), system_error_text(errno)));
        if (S_ISLNK(status.st_mode))
            return std::unexpected(fmt::format("Official skill path contains a symbolic link or reparse point: {}", path.string()));
        return {};
    };
    fs::path step = root;
    if (auto examined = examine(step); !examined)
        return examined;
    for (const auto& part : *rest) {
        step /= part;
        if (auto examined = examine(step); !examined)
            return examined;
    }
    std::error_code error;
    auto canonical = fs::canonical(target, error);
    if (error)
        return std::unexpected(error.message());
    // Also refuses a target spelled with "..", because its canonical form has different
    // components.
    if (!same_components(canonical, target))
        return std::unexpected<std::string>("Official skill path changed while it was inspected.");
    return {};
}

std::expected<std::pair<FileHandle, std::string>, std::string> unix_parent(const fs::path& root, const fs::path& target, bool create)
{
    // Returns an open handle on the folder that holds the target, plus the target's last name, so
    // the caller can finish with openat. Each folder is opened relative to the one before it, so
    // renaming or replacing a folder already passed cannot redirect the later steps.
    auto rest = relative_below(root, target);
    if (!rest)
        return std::unexpected<std::string>("Official skill path escapes its package.");
    std::vector<std::string> parts;
    for (const auto& part : *rest)
        parts.push_back(part.string());
    if (parts.empty())
        return std::unexpected<std::string>("Missing official skill file name.");
    const auto& name = parts.back();
    // The system calls take C strings, which end at the first nul byte, so such a name would
    // silently refer to a shorter one.
    if (auto nul = name.find('\0'); nul != std::string::npos)
        return std::unexpected(fmt::format("nul byte found in provided data at position: {}", nul));
    // O_NOFOLLOW refuses a link only in the last component of the path given to open, which is why
    // the folders below the root are opened one at a time.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileHandle folder(::open(root.c_str(), flags));
    if (!folder)
        return std::unexpected(system_error_text(errno));
    // Stops before the last part: for "docs/img/a.png" it opens "docs" and then "img", and leaves
    // "a.png" to the caller.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part == "." || part == ".." || part.find('/') != std::string::npos)
            return std::unexpected<std::string>("Invalid package path component.");
        // An existing name is accepted here because the openat below still fails unless it is a
        // real folder.
        if (create && ::mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(system_error_text(errno));
        FileHandle next(::openat(folder.get(), part.c_str(), flags));
        if (!next)
            return std::unexpected(system_error_text(errno));
        folder = std::move(next);
    }
    return std::pair { std::move(folder), name };
}

std::expected<std::string, std::string> read_package_file(const fs::path& root, const fs::path& path, std::size_t limit)
{
    // Steps in order: examine the path, note the file's identity, open it through its parent
    // folder, compare identities, read, examine again. `limit` is inclusive, and a shorter file is
    // returned as it is, so callers that need an exact size compare it themselves.
    if (auto inspected = inspect_package_path(root, path); !inspected)
        return std::unexpected(inspected.error());
    struct ::stat examined {};
    if (::lstat(path.c_str(), &examined) != 0)
        return std::unexpected(system_error_text(errno));
    if (!S_ISREG(examined.st_mode) || static_cast<std::uint64_t>(examined.st_size) > limit)
        return std::unexpected(fmt::format("Official skill file exceeds its size limit: {}", path.string()));
    auto parent = unix_parent(root, path, false);
    if (!parent)
        return std::unexpected(parent.error());
    // O_NONBLOCK keeps the open from waiting for a writer if the file was replaced by a named
    // pipe; the type check after fstat then refuses it.
    FileHandle file(::openat(parent->first.get(), parent->second.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return std::unexpected(system_error_text(errno));
    parent->first = FileHandle();
    struct ::stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return std::unexpected(system_error_text(errno));
    // Device and inode together identify a file, so this ties the open handle to the file whose
    // type and size were checked above.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino)
        return std::unexpected<std::string>("Official skill file changed while opening.");
    std::string bytes;
    char buffer[65536];
    // Reads at most one byte past the limit, which is enough to notice growth after the size
    // check. With a limit of 100000, a full first read takes 65536 bytes and the next asks for
    // 34465, making 100001 at most.
    while (bytes.size() <= limit) {
        auto wanted = std::min(sizeof buffer, limit + 1 - bytes.size());
        auto got = ::read(file.get(), buffer, wanted);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (bytes.size() > limit)
        return std::unexpected<std::string>("Official skill file grew beyond its size limit.");
    if (auto inspected = inspect_package_path(root, path); !inspected)
        return std::unexpected(inspected.error());
    return bytes;
}

std::expected<void, std::string> write_package_file(const fs::path& root, const PackageFile& file, std::string_view bytes)
{
    // Must come before the join: an absolute right-hand side of `/` replaces the root instead of
    // extending it.
    if (auto valid = validate_package_path(file.path); !valid)
        return std::unexpected(valid.error());
    auto target = root / fs::path(file.path);
    auto parent = unix_parent(root, target, true);
    if (!parent)
        return std::unexpected(parent.error());
    // O_EXCL makes an existing file an error, so nothing is overwritten and the destination must
    // not hold the listed files yet. The mode lets only the owner in, with execute permission when
    // the entry asks for it.
    FileHandle created(::openat(parent->first.get(), parent->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        file.executable ? 0700 : 0600));
    if (!created)
        return std::unexpected(fmt::format("Could not save {}: {}", file.path, system_error_text(errno)));
    if (auto written = write_all(created.get(), bytes.data(), bytes.size()); !written)
        return std::unexpected(written.error());
    if (auto inspected = inspect_package_path(root, target); !inspected)
        return std::unexpected(inspected.error());
    // Closing can report a write error that had been delayed, so its result is the function's
    // answer.
    return created.close();
}

std::expected<void, std::string> verify_download(const PackageFile& file, std::string_view bytes)
{
    // The size is compared first, so bytes of the wrong length are refused without hashing them.
    if (bytes.size() != file.size || sha256_hex(bytes) != file.sha256)
        return std::unexpected(fmt::format("Publisher download integrity check failed for {}.", file.path));
    return {};
}

std::optional<PublisherPackage> find_publisher_package(const fs::path& skills_folder, const fs::path& path)
{
    // Without a recognised catalogue no receipt is recognised.
    const auto& catalog = recognized_catalog();
    if (!catalog)
        return std::nullopt;
    return find_publisher_package(skills_folder, path, *catalog);
}

std::optional<PublisherPackage> find_publisher_package(const fs::path& skills_folder, const fs::path& path,
    const std::vector<OfficialSkillCatalogEntry>& recognized)
{
    std::optional<PublisherPackage> found;
    // In this callback true means "try the next folder up". An unreadable, malformed or unknown
    // receipt therefore does not end the search, and a package further up can still be found. The
    // listed files are not read here; package_modified does that.
    for_each_candidate_folder(skills_folder, path, [&](const fs::path& folder) {
        auto bytes = read_package_file(folder, folder / receipt_file_name, receipt_byte_limit);
        if (!bytes)
            return true;
        auto receipt = parse_receipt(*bytes);
        if (!receipt || receipt->schema != 1)
            return true;
        // A path listed twice disqualifies the receipt; receipt_files_match relies on this when it
        // compares counts.
        std::set<std::string> paths;
        for (const auto& file : receipt->files) {
            if (!paths.insert(file.path).second)
                return true;
        }
        for (const auto& entry : recognized) {
            // The identity fields and the whole file list must agree with one entry, so an edited
            // receipt matches nothing rather than bringing its own hashes.
            if (entry.id == receipt->catalog_id && entry.publisher == receipt->publisher && entry.repository == receipt->repository
                && entry.path == receipt->path && entry.revision == receipt->revision && receipt_files_match(*receipt, entry)) {
                found = PublisherPackage { folder, entry };
                return false;
            }
        }
        return true;
    });
    return found;
}

bool package_modified(const fs::path& folder, const OfficialSkillCatalogEntry& entry)
{
    // Two passes: first each listed file must be present with the right content, then the tree
    // must hold nothing else. The paths collected in the first pass are what the second one
    // recognises.
    std::set<fs::path> expected;
    for (const auto& file : entry.files) {
        auto path = folder / fs::path(file.path);
        // The listed size is the read limit, so a longer file fails inside the read and a shorter
        // one at the size comparison.
        auto bytes = read_package_file(folder, path, file.size);
        if (!bytes || bytes->size() < file.size || sha256_hex(*bytes) != file.sha256)
            return true;
        expected.insert(path);
    }
    Walk walk { expected };
    auto modified = package_tree_modified(folder, folder, walk);
    // A walk that failed cannot show that the tree is unchanged, so it counts as modified.
    return !modified || *modified;
}

std::expected<void, std::string> ensure_not_publisher_skill(const fs::path& skills_folder, const fs::path& path)
{
    bool receipt = false;
    for_each_candidate_folder(skills_folder, path, [&](const fs::path& folder) {
        struct ::stat status {};
        // The receipt's mere presence is enough, even if it is malformed or a dangling link. A
        // package with a damaged receipt thus stays read-only instead of becoming an ordinary
        // skill.
        receipt = ::lstat((folder / receipt_file_name).c_str(), &status) == 0;
        return !receipt;
    });
    if (receipt)
        return std::unexpected("Publisher skills are read-only. Create a custom skill to edit your own instructions.");
    return {};
}

std::expected<void, std::string> check_publisher_document(const fs::path& skills_folder, const fs::path& path,
    std::string_view bytes)
{
    // Without a catalogue the list is empty and no package is recognised: a path with a receipt
    // above it is then refused as having an invalid one, and a path without a receipt still
    // passes.
    const auto& catalog = recognized_catalog();
    static const std::vector<OfficialSkillCatalogEntry> none;
    return check_publisher_document(skills_folder, path, bytes, catalog ? *catalog : none);
}

std::expected<void, std::string> check_publisher_document(const fs::path& skills_folder, const fs::path& path,
    std::string_view bytes, const std::vector<OfficialSkillCatalogEntry>& recognized)
{
    // No package and no receipt means an ordinary skill, which passes unchecked. A receipt that
    // matches no entry is an error, and a recognised package goes on to the content checks.
    auto package = find_publisher_package(skills_folder, path, recognized);
    if (!package) {
        if (!ensure_not_publisher_skill(skills_folder, path))
            return std::unexpected(
                "This publisher skill's installation receipt is invalid. Install an original copy before using it.");
        return {};
    }
    auto relative = path.lexically_relative(package->folder).string();
    for (char& c : relative)
        c = c == '\\' ? '/' : c;
    // Points into `package`, so it is valid only as long as that object is.
    const PackageFile* listed = nullptr;
    for (const auto& file : package->entry.files) {
        if (file.path == relative)
            listed = &file;
    }
    if (listed == nullptr)
        return std::unexpected("This file was added to a publisher skill package. Install an original copy before using it.");
    // Both checks are needed: the first covers the bytes the caller already holds, which may
    // differ from what is on disk now, and the second covers the rest of the package.
    if (!verify_download(*listed, bytes) || package_modified(package->folder, package->entry))
        return std::unexpected(changed_on_disk);
    return {};
}

std::expected<bool, std::string> mirror_publisher_package(const fs::path& skills_folder, const fs::path& skill,
    const fs::path& destination)
{
    auto package = find_publisher_package(skills_folder, skill);
    // False is not a failure: it says that nothing was written because the skill is not a
    // recognised publisher package. True means the listed files other than SKILL.md were written
    // to the destination.
    if (!package)
        return false;
    if (package_modified(package->folder, package->entry))
        return std::unexpected<std::string>(
            "This publisher skill has changed on disk. Reinstall its original package before using it.");
    for (const auto& file : package->entry.files) {
        if (file.path == "SKILL.md")
            continue;
        auto bytes = read_package_file(package->folder, package->folder / fs::path(file.path), file.size);
        if (!bytes)
            return std::unexpected(bytes.error());
        // The file was read anew after the check of the whole package, so it is hashed again and
        // the bytes written are the very bytes verified.
        if (sha256_hex(*bytes) != file.sha256)
            return std::unexpected<std::string>("Publisher skill changed during runtime sync.");
        if (auto written = write_package_file(destination, file, *bytes); !written)
            return std::unexpected(written.error());
    }
    return true;
}

std::expected<void, std::string> copy_verified_publisher_package(const fs::path& skills_folder, const fs::path& skill,
    const fs::path& source, const fs::path& destination)
{
    // The identity comes from `skill` in the skills folder, while the bytes come from `source`.
    // Unlike in mirror_publisher_package, finding no package here is an error.
    auto package = find_publisher_package(skills_folder, skill);
    if (!package)
        return std::unexpected<std::string>("Publisher skill identity changed during runtime sync.");
    // Driven by the entry's list, so extra files in `source` are neither reported nor copied. A
    // failure part-way leaves the files already written in the destination.
    for (const auto& file : package->entry.files) {
        if (file.path == "SKILL.md")
            continue;
        auto bytes = read_package_file(source, source / fs::path(file.path), file.size);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (auto verified = verify_download(file, *bytes); !verified)
            return verified;
        if (auto written = write_package_file(destination, file, *bytes); !written)
            return written;
    }
    return {};
}

}
