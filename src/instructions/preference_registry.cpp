/*
 * Reads, checks and replaces a JSON registry of preference scopes, with one Markdown mirror file
 * per scope beside it. A change runs in a fixed order under the registry lock: read, prune, write
 * a new mirror if needed, commit. Reading is strict, and one bad entry or mismatched mirror fails
 * the whole read. A commit writes a flushed temporary file and renames it over the old registry,
 * so a reader finds either the old or the new one. Most failures return the storage sentence, a
 * held lock returns the conflict sentence, and missing randomness throws.
 */
#include "instructions/preference_registry.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include <dirent.h>
#include <simdjson.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_text.hpp"
#include "base/random_token.hpp"
#include "base/sha256.hpp"

namespace tavrin_vazi_lib::preference_learning {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> storage_failure()
{
    return std::unexpected(std::string(storage_sentence));
}

// Empty text passes, so callers check the length first.
bool all_hex(std::string_view text)
{
    for (char character : text) {
        if (!std::isxdigit(static_cast<unsigned char>(character)))
            return false;
    }
    return true;
}

/// Digits with an optional leading "+", not a lone sign, within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char character : text) {
        if (character < '0' || character > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(character - '0');
        // The overflow test is rearranged so that it cannot overflow itself. With value
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Throws instead of returning a storage failure; in the commands, run_body catches this and marks
// the state broken.
std::string uuid_v4()
{
    auto hex = random_uuid_hex();
    if (!hex)
        throw std::runtime_error("no randomness for a preference file name");
    return uuid_with_dashes(*hex);
}

// Looks at the opened file rather than its path, so a swap after the open cannot mislead it. A
// link count other than 1 means the file has another name or none.
bool single_link_regular(int fd)
{
    struct stat metadata {};
    return ::fstat(fd, &metadata) == 0 && S_ISREG(metadata.st_mode) && metadata.st_nlink == 1;
}

Outcome full_flush(int fd)
{
    // fsync reaches the drive's cache on Linux, as the full flush does elsewhere.
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return storage_failure();
    }
    return {};
}

/// Refuses an object key given twice in the registry, its entries and their states; the
/// checkpoint maps below them keep their last value.
class FieldRepetitions {
public:
    // Returns true for every event so that nothing is dropped from the tree; the caller asks
    // repeated() afterwards.
    bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            m_objects.emplace_back();
        } else if (event == Event::object_end) {
            if (!m_objects.empty())
                m_objects.pop_back();
        } else if (event == Event::key && !m_objects.empty() && parsed.is_string()) {
            // The stack holds one key set per open object and arrays add none, so the registry is
            // depth 1, an entry 2 and its state 3.
            if (!m_objects.back().insert(parsed.get<std::string>()).second && m_objects.size() <= 3)
                m_repeated = true;
        }
        return true;
    }
    bool repeated() const { return m_repeated; }

private:
    std::vector<std::set<std::string>> m_objects;
    bool m_repeated = false;
};

/// What building a tree from simdjson's reading met.
struct TreeNotes {
    bool repeated = false;
    bool zero = false;
};

/// Builds the tree from simdjson's reading; a repeated key in the top three object levels is
/// noted, deeper ones keep their last value.
void build_tree(simdjson::dom::element element, nlohmann::json& out, std::size_t objects, TreeNotes& notes)
{
    switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
        out = nlohmann::json::object();
        std::vector<std::string_view> keys;
        for (auto field : simdjson::dom::object(element)) {
            // objects counts the enclosing objects, 0 at the root, so this covers the same three
            // levels as FieldRepetitions.
            if (objects + 1 <= 3) {
                if (std::find(keys.begin(), keys.end(), field.key) != keys.end())
                    notes.repeated = true;
                keys.push_back(field.key);
            }
            // For a repeated key, operator[] returns the existing slot and the call overwrites it,
            // which is how the last value wins.
            build_tree(field.value, out[std::string(field.key)], objects + 1, notes);
        }
        break;
    }
    case simdjson::dom::element_type::ARRAY: {
        out = nlohmann::json::array();
        for (auto item : simdjson::dom::array(element)) {
            // A placeholder is added first so the item can be built in place; the reference from
            // back() is used up before the next push_back could move it.
            out.push_back(nullptr);
            build_tree(item, out.back(), objects, notes);
        }
        break;
    }
    case simdjson::dom::element_type::STRING:
        out = std::string(std::string_view(element));
        break;
    case simdjson::dom::element_type::INT64: {
        auto number = std::int64_t(element);
        notes.zero = notes.zero || number == 0;
        // simdjson reports small positive numbers as signed. They are stored as unsigned, as the
        // full reader does, because read_registry_unlocked insists on is_number_unsigned.
        if (number >= 0)
            out = static_cast<std::uint64_t>(number);
        else
            out = number;
        break;
    }
    case simdjson::dom::element_type::UINT64:
        out = std::uint64_t(element);
        break;
    case simdjson::dom::element_type::DOUBLE:
        out = double(element);
        break;
    case simdjson::dom::element_type::BOOL:
        out = bool(element);
        break;
    case simdjson::dom::element_type::NULL_VALUE:
        out = nullptr;
        break;
    }
}

/// The registry text as one JSON value, or nothing when it is not one or repeats a key where
/// keys are checked. simdjson reads it; a text it refuses, one with an escaped surrogate, or
/// one with a zero where "-0" appears (an integer it cannot tell from 0) goes to the full
/// reader, whose verdict stands.
std::optional<nlohmann::json> parse_registry_text(const std::string& text)
{
    if (text.find("\\ud") == std::string::npos && text.find("\\uD") == std::string::npos) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(text).get(root) == simdjson::SUCCESS) {
            nlohmann::json json;
            TreeNotes notes;
            build_tree(root, json, 0, notes);
            if (notes.repeated)
                return std::nullopt;
            // The text search is broad: a zero in one field and "-0" inside some string also
            // match, which costs only a second parse.
            if (!notes.zero || text.find("-0") == std::string::npos)
                return json;
        }
    }
    FieldRepetitions repetitions;
    // std::ref matters because the parser keeps its own copy of the callback, and the flag would
    // otherwise be set on that copy. The false makes bad text return a discarded value instead of
    // throwing.
    nlohmann::json json = nlohmann::json::parse(text, std::ref(repetitions), false);
    if (json.is_discarded() || repetitions.repeated())
        return std::nullopt;
    return json;
}

// Recognises names shaped like those of mirror_name: 64 hex digits, a revision and a UUID, joined
// by hyphens. Splitting at the first two hyphens leaves the UUID's own hyphens in the last part.
// prune_generated deletes on this answer, so loosening it widens what may be removed.
bool generated_mirror(std::string_view name)
{
    constexpr std::string_view suffix = ".md";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    auto stem = name.substr(0, name.size() - suffix.size());
    auto first = stem.find('-');
    if (first == std::string_view::npos)
        return false;
    auto second = stem.find('-', first + 1);
    if (second == std::string_view::npos)
        return false;
    auto digest = stem.substr(0, first);
    auto number = stem.substr(first + 1, second - first - 1);
    auto uuid = stem.substr(second + 1);
    return digest.size() == 64 && all_hex(digest) && unsigned_decimal(number) && is_uuid_text(uuid);
}

bool temporary_registry(std::string_view name)
{
    constexpr std::string_view prefix = "registry-";
    constexpr std::string_view suffix = ".tmp";
    // 13 is the 9 characters of the prefix plus the 4 of the suffix. The length test must come
    // first, or the substr calls could start beyond the end of a short name.
    if (name.size() < 13 || name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    return is_uuid_text(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}

// Takes four spellings: 32 bare hex digits, 36 characters with hyphens, and that hyphenated form
// in braces (38) or after "urn:uuid:" (45). Version and variant digits are not checked.
bool is_uuid_text(std::string_view text)
{
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:")
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() == 32)
        return all_hex(text);
    if (text.size() != 36)
        return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
        if (hyphen ? text[index] != '-' : !std::isxdigit(static_cast<unsigned char>(text[index])))
            return false;
    }
    return true;
}

// Gives true for an entry of the wanted kind, false when nothing is there, and an error for
// everything else. lstat does not follow a final symbolic link, so a link counts as the wrong
// kind.
std::expected<bool, std::string> safe_existing(const fs::path& path, bool directory)
{
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0) {
        if (errno == ENOENT)
            return false;
        return storage_failure();
    }
    if (directory ? S_ISDIR(metadata.st_mode) : (S_ISREG(metadata.st_mode) && metadata.st_nlink == 1))
        return true;
    return storage_failure();
}

std::expected<fs::path, std::string> prepare_root(const fs::path& app_data)
{
    if (!app_data.is_absolute())
        return storage_failure();
    // Checks each level up to the filesystem root, for example /a/b, /a, then /. Levels that do
    // not exist yet pass, but a link or a file in the chain is refused. The loop ends where a path
    // is its own parent.
    for (fs::path current = app_data;; current = current.parent_path()) {
        auto checked = safe_existing(current, true);
        if (!checked)
            return std::unexpected(checked.error());
        if (current == current.parent_path())
            break;
    }
    auto exists = safe_existing(app_data, true);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists) {
        std::error_code error;
        fs::create_directories(app_data, error);
        if (error)
            return storage_failure();
    }
    auto root = app_data / "private-preferences";
    auto present = safe_existing(root, true);
    if (!present)
        return std::unexpected(present.error());
    if (!*present && ::mkdir(root.c_str(), 0777) != 0)
        return storage_failure();
    // A folder that has the mode already is left as it is: setting it again would write the
    // folder's status to the journal on every operation, and the next flush would carry it.
    struct stat metadata {};
    // The mask includes the set-id and sticky bits, so 01700 does not count as 0700 and is set
    // again. A folder made just now skips this shortcut and goes to chmod.
    if (*present && ::lstat(root.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode) && (metadata.st_mode & 07777) == 0700)
        return root;
    while (::chmod(root.c_str(), 0700) != 0) {
        if (errno != EINTR)
            return storage_failure();
    }
    return root;
}

// The source is left with -1, so only one object unlocks and closes the descriptor.
RegistryLock::RegistryLock(RegistryLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

RegistryLock::~RegistryLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

std::expected<RegistryLock, std::string> lock_registry(const fs::path& root)
{
    // Stricter than the walk in prepare_root: here a missing level is a failure too.
    for (fs::path current = root;; current = current.parent_path()) {
        auto checked = safe_existing(current, true);
        if (!checked || !*checked)
            return storage_failure();
        if (current == current.parent_path())
            break;
    }
    // The lock has its own file because a commit replaces registry.json by rename, and a lock on
    // that file would stay with the replaced one. Its name matches neither pattern that pruning
    // deletes.
    auto path = root / "registry.lock";
    if (auto checked = safe_existing(path, false); !checked)
        return std::unexpected(checked.error());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return storage_failure();
    // Repeats the check on the descriptor, since the path may have changed between safe_existing
    // and open.
    if (!single_link_regular(fd)) {
        ::close(fd);
        return storage_failure();
    }
    // Does not wait: if another descriptor holds the lock, the caller gets the conflict sentence
    // at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::unexpected(std::string(conflict_sentence));
    }
    return RegistryLock(fd);
}

// Unlike safe_existing, treats a missing file as a failure, so a caller for whom absence is normal
// must test for it first.
std::expected<std::string, std::string> read_private_file(const fs::path& path, std::size_t limit)
{
    auto exists = safe_existing(path, false);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return storage_failure();
    // Read without moving the access time: the registry is a new file after every save, and
    // its first read would otherwise write its status to the journal for the next flush to
    // carry. Only the file's owner may ask that; anyone else reads it the plain way.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
    // on a pipe without a writer, which the fstat check then rejects.
    int fd = ::open(path.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return storage_failure();
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0 || !S_ISREG(metadata.st_mode) || metadata.st_nlink != 1
        || static_cast<std::uint64_t>(metadata.st_size) > limit) {
        ::close(fd);
        return storage_failure();
    }
    // Room for the size seen plus one byte, so the end shows at once; a file that grew since
    // gets more room, never beyond limit + 1 bytes in all.
    std::string content(static_cast<std::size_t>(metadata.st_size) + 1, '\0');
    std::size_t filled = 0;
    while (filled < limit + 1) {
        // With a limit of 100 and a size of 10 seen, the buffer grows 11, 22, 44, 88, 101 as long
        // as data keeps coming.
        if (filled == content.size())
            content.resize(std::min(limit + 1, content.size() * 2));
        auto count = ::read(fd, content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return storage_failure();
        }
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    ::close(fd);
    // The loop may read one byte past the limit, which tells a file of exactly that size from a
    // longer one.
    if (filled > limit)
        return storage_failure();
    content.resize(filled);
    return content;
}

// The hash gives every scope key a prefix of fixed length that is valid in a file name. The fresh
// UUID keeps names distinct even when a failed save is retried with the same revision, as
// write_new_private refuses an existing file.
std::string mirror_name(std::string_view scope_key, std::uint64_t revision)
{
    return sha256_hex(scope_key) + "-" + std::to_string(revision) + "-" + uuid_v4() + ".md";
}

// The caller must hold the registry lock. A missing registry.json is a normal start and gives an
// empty Registry, while any other flaw fails the whole read.
std::expected<Registry, std::string> read_registry_unlocked(const fs::path& root)
{
    auto path = root / "registry.json";
    auto exists = safe_existing(path, false);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return Registry {};
    auto text = read_private_file(path, registry_limit);
    if (!text)
        return std::unexpected(text.error());
    auto parsed = parse_registry_text(*text);
    if (!parsed || !parsed->is_object())
        return storage_failure();
    const nlohmann::json& json = *parsed;
    for (const auto& [key, member] : json.items()) {
        (void)member;
        // Unknown keys are refused; serialize writes only these three, so the next save would
        // silently drop anything else.
        if (key != "version" && key != "last_revision" && key != "scopes")
            return storage_failure();
    }
    auto version = json.find("version");
    auto last = json.find("last_revision");
    auto scopes = json.find("scopes");
    // The unsigned test refuses negative and fractional numbers before they are converted below.
    if (version == json.end() || last == json.end() || scopes == json.end() || !version->is_number_unsigned()
        || !last->is_number_unsigned() || !scopes->is_array())
        return storage_failure();
    Registry registry;
    if (version->get<std::uint64_t>() != 1 || scopes->size() > max_scopes || last->get<std::uint64_t>() > largest_revision)
        return storage_failure();
    registry.last_revision = last->get<std::uint64_t>();
    std::set<std::string> seen;
    for (const auto& item : *scopes) {
        if (!item.is_object() || item.size() != 2 || !item.contains("state") || !item.contains("markdownFile")
            || !item["markdownFile"].is_string())
            return storage_failure();
        auto state = scope_from_json(item["state"]);
        if (!state)
            return storage_failure();
        Entry entry { std::move(*state), item["markdownFile"].get<std::string>() };
        const auto& key = entry.state.scope_key;
        if (!valid_scope(key) || !seen.insert(key).second)
            return storage_failure();
        if (entry.state.revision < 1 || entry.state.revision > largest_revision)
            return storage_failure();
        // Ties the file to its scope: the name must start with the hash of this very key, so an
        // entry cannot use another scope's mirror.
        auto prefix = sha256_hex(key) + "-";
        const auto& name = entry.markdown_file;
        if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - 3, 3, ".md") != 0)
            return storage_failure();
        // For a name of the form hash-3-uuid.md this leaves "3-uuid", which is split at its first
        // hyphen.
        auto middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 3);
        auto dash = middle.find('-');
        if (dash == std::string_view::npos)
            return storage_failure();
        auto number = unsigned_decimal(middle.substr(0, dash));
        // The number may be lower than the entry's revision, because a save with unchanged
        // markdown keeps the old file. Revision 5 may name a file numbered 3, but not 6. These
        // checks also rule out a slash, so the path stays inside the root.
        if (!number || *number < 1 || *number > entry.state.revision || !is_uuid_text(middle.substr(dash + 1)))
            return storage_failure();
        if (!validate_value(entry.state.value))
            return storage_failure();
        // The text is stored twice and both copies must agree; a missing or edited mirror fails
        // the read for all scopes.
        auto mirror = read_private_file(root / name, mirror_limit);
        if (!mirror || *mirror != entry.state.value.markdown)
            return storage_failure();
        // Keeps the counter at or above every entry: a stored 4 with an entry at 6 becomes 6, so
        // the next new scope gets 7.
        registry.last_revision = std::max(registry.last_revision, entry.state.revision);
        registry.scopes.push_back(std::move(entry));
    }
    return registry;
}

std::expected<Registry, std::string> read_registry(const fs::path& root)
{
    auto lock = lock_registry(root);
    if (!lock)
        return std::unexpected(lock.error());
    return read_registry_unlocked(root);
}

// Creates the file and never overwrites one, since O_EXCL fails on an existing name. Success means
// the contents are flushed, but the name in the folder lasts only after sync_directory. A failure
// can leave a partial file, which a later prune removes if its name has a generated form.
Outcome write_new_private(const fs::path& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return storage_failure();
    auto fail = [fd] {
        ::close(fd);
        return storage_failure();
    };
    if (!single_link_regular(fd))
        return fail();
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, as retrying it could loop forever.
        if (count <= 0)
            return fail();
        done += static_cast<std::size_t>(count);
    }
    if (!full_flush(fd))
        return fail();
    if (::close(fd) != 0)
        return storage_failure();
    return {};
}

// Flushing the folder itself makes created and renamed entries survive a crash; flushing a file
// does not guarantee that.
Outcome sync_directory(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return storage_failure();
    auto flushed = full_flush(fd);
    ::close(fd);
    return flushed;
}

// Deletes regular files that have a generated name and are not listed in the given registry, and
// leaves other names alone. Call it under the registry lock, because another writer's fresh mirror
// or temporary file would look abandoned.
Outcome prune_generated(const fs::path& root, const Registry& registry)
{
    std::set<std::string> kept;
    for (const auto& entry : registry.scopes)
        kept.insert(entry.markdown_file);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return storage_failure();
    // On success the listing owns fd, which stays usable below until closedir closes it. Only the
    // failure path closes it by hand.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return storage_failure();
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    std::size_t count = 0;
    while (true) {
        // readdir returns null both at the end and on error, and only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        auto* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                return storage_failure();
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Every name counts, including the registry and the lock file. The 4097th fails the call,
        // and files removed before that stay removed.
        if (++count > 4096)
            return storage_failure();
        bool regular = false;
        // Some filesystems do not report a type, so the entry is looked up without following a
        // link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat metadata {};
            if (::fstatat(fd, entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0)
                return storage_failure();
            regular = S_ISREG(metadata.st_mode);
        } else {
            regular = entry->d_type == DT_REG;
        }
        if (!regular || kept.contains(std::string(name)))
            continue;
        if (!generated_mirror(name) && !temporary_registry(name))
            continue;
        // Through the root's descriptor: a link put in place of the root is never followed.
        if (::unlinkat(fd, entry->d_name, 0) != 0)
            return storage_failure();
    }
    return {};
}

// Runs after the rename, when the new registry is already in place, so failures here are not
// reported. Pruning waits for the flush: otherwise a crash could bring back the old registry with
// its mirrors already deleted.
void sync_and_prune(const fs::path& root, const Registry& registry)
{
    if (sync_directory(root))
        (void)prune_generated(root, registry);
}

// Expects the new mirror to be on disk, and registry to be the same content as bytes, since it
// decides which files the final prune keeps.
Outcome commit_registry(const fs::path& root, std::string_view bytes, const Registry& registry)
{
    auto temporary = root / ("registry-" + uuid_v4() + ".tmp");
    if (auto written = write_new_private(temporary, bytes); !written)
        return written;
    auto target = root / "registry.json";
    if (auto checked = safe_existing(target, false); !checked)
        return std::unexpected(checked.error());
    // Makes the names of the temporary file and of any new mirror durable before the rename puts a
    // registry that refers to them in place.
    if (auto synced = sync_directory(root); !synced)
        return synced;
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return storage_failure();
    sync_and_prune(root, registry);
    return {};
}

// ordered_json keeps insertion order, so the keys come out as written here. They must stay in step
// with the names that read_registry_unlocked accepts.
std::string serialize(const Registry& registry)
{
    nlohmann::ordered_json json;
    json["version"] = registry.version;
    json["last_revision"] = registry.last_revision;
    auto scopes = nlohmann::ordered_json::array();
    for (const auto& entry : registry.scopes) {
        nlohmann::ordered_json item;
        item["state"] = scope_to_json(entry.state);
        item["markdownFile"] = entry.markdown_file;
        scopes.push_back(std::move(item));
    }
    json["scopes"] = std::move(scopes);
    // Every text in it is valid UTF-8 (read through a validating parser or checked as a
    // value), so this is byte for byte the library's own compact form, long texts copied whole.
    return compact_json(json);
}

}
