/*
 * Turns catalogue JSON into validated lists of skill entries and keeps two such lists for the life
 * of the process. Text is parsed while a callback looks for repeated keys, then each element is
 * read through a strict record reader that remembers its first error, and only then are the
 * entry's identity, paths, digests and sizes checked. One bad entry fails the whole list. The
 * recognized list is built on top of the reviewed one, so an error in the reviewed list becomes
 * the result of both.
 */
#include "official_skills/catalog.hpp"

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

namespace tavrin_vazi_lib::official_skills {

// Without extern, a const at namespace scope would be local to this file and would need its
// initializer here.
extern const std::string_view embedded_catalog_text;
extern const std::string_view embedded_recognized_text;

namespace {

using Json = nlohmann::json;

// Words a value for error messages. Arrays and objects are named by kind only, so their contents
// never end up in a message.
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
        // The debug format quotes the string and escapes control characters, which keeps the
        // message on one line.
        return fmt::format("string {:?}", value.get<std::string>());
    case Json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

/// Reads the members of one record by key (refusing keys it does not know) or by position.
class Record {
public:
    // The key list also fixes the positions for the array form, so its order is part of the
    // format. `least` applies to arrays only: with four keys and a least of 3, arrays of three or
    // four values pass. Objects that lack a needed key are caught later, in member().
    Record(const Json& value, const char* name, std::vector<const char*> keys, std::size_t least)
        : m_value(value)
        , m_keys(std::move(keys))
    {
        if (value.is_array()) {
            if (value.size() < least || value.size() > m_keys.size())
                m_error = fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, m_keys.size());
        } else if (value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                bool known = false;
                for (const char* wanted : m_keys)
                    known = known || key == wanted;
                // Only the first unknown key is reported.
                if (!known && !m_error)
                    m_error = fmt::format("unknown field `{}`", key);
            }
        } else {
            m_error = fmt::format("invalid type: {}, expected struct {}", describe(value), name);
        }
    }

    /// The member at `index` of the key list, or null when it was left out.
    const Json* member(std::size_t index, bool needed)
    {
        // Once an error is set, every later read yields null, so callers can read all members in a
        // row and check error() once at the end.
        if (m_error)
            return nullptr;
        const Json* found = nullptr;
        if (m_value.is_array()) {
            // A position past the end of a short array counts as left out, like an absent key in
            // an object.
            if (index < m_value.size())
                found = &m_value[index];
        } else if (auto it = m_value.find(m_keys[index]); it != m_value.end()) {
            found = &*it;
        }
        if (!found && needed)
            m_error = fmt::format("missing field `{}`", m_keys[index]);
        return found;
    }

    void text(std::size_t index, std::string& into)
    {
        if (const Json* value = member(index, true)) {
            // A JSON null is present but not a string, so it is refused here with a type error.
            if (value->is_string())
                into = value->get<std::string>();
            else
                m_error = fmt::format("invalid type: {}, expected a string", describe(*value));
        }
    }

    void fail(std::string error)
    {
        // Keeps the earliest error, as later ones may only follow from it.
        if (!m_error)
            m_error = std::move(error);
    }

    const std::optional<std::string>& error() const { return m_error; }

private:
    // Held by reference, so the parsed value has to outlive the record.
    const Json& m_value;
    std::vector<const char*> m_keys;
    std::optional<std::string> m_error;
};

/// Notices a key named twice in any object; the reader would otherwise keep the last value.
struct RepeatedKeys {
    // One set of keys for each object still open, innermost last. Two sibling objects may
    // therefore use the same key, while one object may not use it twice.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> repeated;

    // Parser callback. It returns true for every event so that nothing is dropped from the parsed
    // result; it only observes.
    bool operator()(int, Json::parse_event_t event, Json& parsed)
    {
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open.empty())
                open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty()) {
            auto key = parsed.get<std::string>();
            // insert() reports false for a key already in the innermost set, and only the first
            // such key is remembered.
            if (!open.back().insert(key).second && !repeated)
                repeated = key;
        }
        return true;
    }
};

std::expected<OfficialSkillCatalogEntry, std::string> read_entry(const Json& value)
{
    // With a least of 11, the array form needs all eleven values, and a null stands for absent
    // requirements. The object form may leave that key out.
    Record record(value, "OfficialSkillCatalogEntry",
        { "id", "publisher", "title", "description", "repository", "path", "revision", "license", "notes", "requirements", "files" }, 11);
    OfficialSkillCatalogEntry entry;
    record.text(0, entry.id);
    record.text(1, entry.publisher);
    record.text(2, entry.title);
    record.text(3, entry.description);
    record.text(4, entry.repository);
    record.text(5, entry.path);
    record.text(6, entry.revision);
    record.text(7, entry.license);
    record.text(8, entry.notes);
    // Left out and null mean the same here: the optional stays empty.
    if (const Json* requirements = record.member(9, false); requirements && !requirements->is_null()) {
        if (requirements->is_string())
            entry.requirements = requirements->get<std::string>();
        else
            record.fail(fmt::format("invalid type: {}, expected a string", describe(*requirements)));
    }
    if (const Json* files = record.member(10, true)) {
        if (!files->is_array()) {
            record.fail(fmt::format("invalid type: {}, expected a sequence", describe(*files)));
        } else {
            for (const auto& file : *files) {
                auto read = parse_package_file(file);
                if (!read) {
                    record.fail(read.error());
                    // Stops here because `read` holds an error and has no file to move into the
                    // entry.
                    break;
                }
                entry.files.push_back(std::move(*read));
            }
        }
    }
    // The single check for all the reads above; a partly filled entry is dropped when any of them
    // failed.
    if (record.error())
        return std::unexpected(*record.error());
    return entry;
}

// Handles ASCII letters only and does not depend on the process locale, unlike std::tolower. Other
// bytes, including those of UTF-8 sequences, pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement is never scanned again. `from`
    // must not be empty, because an empty string is found at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// Whether a path component may not name a file or folder of a package.
bool unsafe_component(std::string_view part)
{
    // The empty test comes first because front() and back() need a character. The leading dot rule
    // covers `.` and `..` as well as hidden names; trailing spaces and dots are stripped by
    // Windows, so two names could become one there.
    if (part.empty() || part.front() == '.' || part.back() == ' ' || part.back() == '.')
        return true;
    // Decoded as UTF-8 only as far as the C1 controls need: U+0080..U+009F are C2 80..C2 9F.
    for (std::size_t i = 0; i < part.size(); ++i) {
        auto byte = static_cast<unsigned char>(part[i]);
        // ASCII control characters and DEL.
        if (byte < 0x20 || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < part.size()) {
            auto next = static_cast<unsigned char>(part[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
        // Includes characters Windows forbids in names and `?`, `#` and `%`, which have a meaning
        // of their own in a URL. The slash is not listed because callers split on it first.
        if (std::string_view("\\:< >\"|?*%#").find(static_cast<char>(byte)) != std::string_view::npos)
            return true;
    }
    // Windows reserves device names with an extension too, so the part before the first dot is
    // compared: `con.txt` gives `CON` and is refused.
    std::string stem(part.substr(0, part.find('.')));
    for (char& c : stem)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    // Exactly four characters, so `com1.log` is refused while `COM10` passes.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

}

std::expected<PackageFile, std::string> parse_package_file(const nlohmann::json& value)
{
    Record record(value, "PackageFile", { "path", "sha256", "size", "executable" }, 3);
    PackageFile file;
    record.text(0, file.path);
    record.text(1, file.sha256);
    if (const Json* size = record.member(2, true)) {
        // The parser stores non-negative literals as unsigned; the second test admits a signed
        // value from JSON built in code. Negative numbers and floating point values such as 3.0
        // are refused.
        if (size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0))
            file.size = size->get<std::uint64_t>();
        else
            record.fail(fmt::format("invalid type: {}, expected u64", describe(*size)));
    }
    if (const Json* executable = record.member(3, false)) {
        // A left-out value keeps the default of false, but an explicit null is refused, unlike
        // null requirements in a catalogue entry.
        if (executable->is_boolean())
            file.executable = executable->get<bool>();
        else
            record.fail(fmt::format("invalid type: {}, expected a boolean", describe(*executable)));
    }
    if (record.error())
        return std::unexpected(*record.error());
    return file;
}

nlohmann::ordered_json package_file_json(const PackageFile& file)
{
    return { { "path", file.path }, { "sha256", file.sha256 }, { "size", file.size }, { "executable", file.executable } };
}

std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> read_catalog_entries(std::string_view text)
{
    RepeatedKeys watch;
    Json parsed;
    try {
        // std::ref makes the parser's copies of the callback all write to this `watch`; with a
        // plain copy, `repeated` would stay empty here.
        parsed = Json::parse(text, std::ref(watch));
    } catch (const Json::exception& error) {
        return std::unexpected<std::string>(error.what());
    }
    // The parse itself succeeds on a repeated key, so this has to be tested separately before any
    // value is used.
    if (watch.repeated)
        return std::unexpected(fmt::format("duplicate field `{}`", *watch.repeated));
    if (!parsed.is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(parsed)));
    std::vector<OfficialSkillCatalogEntry> entries;
    // All or nothing: the first entry that cannot be read discards those already collected.
    for (const auto& value : parsed) {
        auto entry = read_entry(value);
        if (!entry)
            return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<std::string, std::string> validate_package_path(std::string_view path)
{
    // Starts at one because a path has one more component than it has slashes: `a/b/c` has two
    // slashes and three components.
    std::size_t components = 1;
    for (char c : path)
        components += c == '/' ? 1 : 0;
    if (path.empty() || path.size() > 512 || components > 8)
        return std::unexpected<std::string>("Invalid official package path.");
    std::size_t start = 0;
    while (true) {
        auto end = path.find('/', start);
        auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A leading, trailing or doubled slash yields an empty component, so `/a`, `a/` and `a//b`
        // are all refused here.
        if (unsafe_component(part))
            return std::unexpected(fmt::format("Unsafe official package path: {}", path));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::string(path);
}

bool has_skill_document(const std::vector<PackageFile>& files)
{
    // Exact case and top level only: `skill.md` or `docs/SKILL.md` does not count.
    for (const auto& file : files) {
        if (file.path == "SKILL.md")
            return true;
    }
    return false;
}

std::expected<void, std::string> validate_catalog_entry(const OfficialSkillCatalogEntry& entry)
{
    if (entry.requirements) {
        // An entry without requirements should leave them out; a blank string is an error. The
        // size limit counts bytes, not characters.
        bool blank = entry.requirements->find_first_not_of(" \t\n\r\f\v") == std::string::npos;
        if (blank || entry.requirements->size() > 2'000)
            return std::unexpected<std::string>("Invalid official skill requirements metadata.");
    }
    // Each publisher is tied to its own repositories, so a known repository under the other
    // publisher's name is refused.
    bool allowed = (entry.publisher == "anthropic" && entry.repository == "anthropics/skills")
        || (entry.publisher == "openai" && (entry.repository == "openai/skills" || entry.repository == "openai/plugins"));
    if (!allowed)
        return std::unexpected<std::string>("Official skill repository is not allowlisted.");
    // The id later becomes part of the installed folder's name, and this character set has no
    // slash or dot.
    bool id_ok = !entry.id.empty() && entry.id.size() <= 80;
    for (char c : entry.id)
        id_ok = id_ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    // A full 40-digit hash, in either case; a branch name, tag or shortened hash does not pass.
    bool revision_ok = entry.revision.size() == 40;
    for (char c : entry.revision)
        revision_ok = revision_ok && is_hex(c);
    if (!id_ok || !revision_ok)
        return std::unexpected<std::string>("Official skill identity must have an immutable commit revision.");
    // These two dotted folders are let through by checking a copy without the dot:
    // `skills/.curated/x` is checked as `skills/curated/x`. The entry keeps its real path, which
    // the download needs. The pattern has a slash on both sides, so a path that begins or ends
    // with `.curated` is still refused.
    auto folder = replace_all(replace_all(entry.path, "/.curated/", "/curated/"), "/.experimental/", "/experimental/");
    if (auto checked = validate_package_path(folder); !checked)
        return std::unexpected(checked.error());
    if (entry.files.empty() || entry.files.size() > max_package_files)
        return std::unexpected<std::string>("Official package file-count limit exceeded.");
    // Lower-cased paths, so that `README.md` and `readme.md` count as duplicates; they would be
    // one file on a file system that ignores case.
    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (const auto& file : entry.files) {
        if (auto checked = validate_package_path(file.path); !checked)
            return std::unexpected(checked.error());
        // Digests are compared as written, in lower case: an upper-case one could never match
        // a download, so it is refused here rather than failing every installation.
        bool digest_ok = file.sha256.size() == 64;
        for (char c : file.sha256)
            digest_ok = digest_ok && is_lower_hex(c);
        if (!seen.insert(lower(file.path)).second || file.size > max_package_file_bytes || !digest_ok)
            return std::unexpected<std::string>("Invalid official package file manifest.");
        // The size was checked against the per-file limit just before, and the total is checked
        // after each addition, so the sum cannot overflow.
        total += file.size;
        if (total > max_package_bytes)
            return std::unexpected<std::string>("Official package byte limit exceeded.");
    }
    if (!has_skill_document(entry.files))
        return std::unexpected<std::string>("Official package has no SKILL.md.");
    // A second pass, because `seen` must hold every file before folders are compared with it. For
    // `a/b/c.txt` it looks up `a/b` and then `a`; a file with either name would have to be a
    // folder as well.
    for (const auto& file : entry.files) {
        auto folder_path = lower(file.path);
        for (auto slash = folder_path.rfind('/'); slash != std::string::npos; slash = folder_path.rfind('/')) {
            folder_path.resize(slash);
            if (seen.contains(folder_path))
                return std::unexpected<std::string>("Official package file/directory collision.");
        }
    }
    return {};
}

std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> build_reviewed_catalog(std::string_view text)
{
    auto entries = read_catalog_entries(text);
    if (!entries)
        return std::unexpected(fmt::format("Could not load the official skills catalog: {}", entries.error()));
    std::set<std::string> ids;
    for (const auto& entry : *entries) {
        // Validation errors are returned as they are; only read errors get the sentence about
        // loading the catalogue.
        if (auto valid = validate_catalog_entry(entry); !valid)
            return std::unexpected(valid.error());
        if (!ids.insert(entry.id).second)
            return std::unexpected<std::string>("Duplicate official skill catalog ID.");
    }
    return entries;
}

std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> build_recognized_catalog(
    const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& reviewed, std::string_view earlier_text)
{
    // Passed on before the earlier text is even read.
    if (!reviewed)
        return std::unexpected(reviewed.error());
    auto earlier = read_catalog_entries(earlier_text);
    if (!earlier)
        return std::unexpected(earlier.error());
    // Ids are not checked for duplicates here, so an earlier form may share its id with a reviewed
    // entry or with another earlier form.
    for (const auto& entry : *earlier) {
        if (auto valid = validate_catalog_entry(entry); !valid)
            return std::unexpected(valid.error());
    }
    // Works on a copy, leaving the reviewed list as it was. Reviewed entries come first, so a
    // search from the front meets them before earlier forms.
    auto all = *reviewed;
    all.insert(all.end(), earlier->begin(), earlier->end());
    return all;
}

namespace {

/// The two catalogue texts: the compiled-in ones, or under TAVRIN_TEST_AUTOMATION=1 those of
/// the file TAVRIN_TEST_OFFICIAL_SKILLS names ({"catalog": [...], "recognized": [...]}), so
/// tests install packages of their own.
struct CatalogTexts {
    std::string catalog;
    std::string recognized;
};

const CatalogTexts& catalog_texts()
{
    // Initialized once, on first use and under the language's guarantee for local statics, so
    // later changes to the environment have no effect.
    static const CatalogTexts texts = [] {
        const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
        const char* file = std::getenv("TAVRIN_TEST_OFFICIAL_SKILLS");
        if (!automation || std::string_view(automation) != "1" || !file || !*file)
            return CatalogTexts { std::string(embedded_catalog_text), std::string(embedded_recognized_text) };
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        // Covers unreadable JSON as well as a plain array. The raw text goes on as the catalogue,
        // so an array works as one and anything else is reported by build_reviewed_catalog().
        if (!parsed.is_object())
            return CatalogTexts { text, "[]" };
        // A section that is left out becomes an empty array, which reads as a list without
        // entries.
        return CatalogTexts { parsed.value("catalog", nlohmann::json::array()).dump(), parsed.value("recognized", nlohmann::json::array()).dump() };
    }();
    return texts;
}

}

const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& reviewed_catalog()
{
    // A failure is kept like a success: the same error is returned until the process ends.
    static const auto catalog = build_reviewed_catalog(catalog_texts().catalog);
    return catalog;
}

const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& recognized_catalog()
{
    // Calls reviewed_catalog() first, so that list is complete before this one is built from it.
    static const auto catalog = build_recognized_catalog(reviewed_catalog(), catalog_texts().recognized);
    return catalog;
}

nlohmann::ordered_json catalog_entry_json(const OfficialSkillCatalogEntry& entry)
{
    nlohmann::ordered_json object = {
        { "id", entry.id },
        { "publisher", entry.publisher },
        { "title", entry.title },
        { "description", entry.description },
        { "repository", entry.repository },
        { "path", entry.path },
        { "revision", entry.revision },
        { "license", entry.license },
        { "notes", entry.notes },
    };
    // Left out rather than written as null when the entry has none.
    if (entry.requirements)
        object["requirements"] = *entry.requirements;
    return object;
}

}
