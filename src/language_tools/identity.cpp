/*
 * Builds fingerprints that tell whether a tool would still be launched from the same files, in the
 * same way. For each launch it gathers the files involved, records their metadata and optionally a
 * content digest, and hashes a JSON description of the launch together with the identity of the
 * tool's recipe. File digests and recipe identities are cached for the process under separate
 * mutexes, neither of which is held while hashing. A file that cannot be identified makes the
 * whole result empty, so no partial identity is returned.
 */
#include "language_tools/identity.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file_handle.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/language_recipes.hpp"
#include "language_tools/launch_safety.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 512 MiB (512 * 1024 * 1024); a file of exactly this size is still accepted.
constexpr std::uint64_t file_limit = 536870912;

// Owns one OpenSSL digest context. Copying is deleted because two copies would free the same
// context. Call finish() once, as the last step: the context takes no more data after it.
class Hasher {
public:
    Hasher()
        : m_context(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    }
    ~Hasher() { EVP_MD_CTX_free(m_context); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(m_context, data, size); }
    Digest finish()
    {
        Digest digest {};
        unsigned length = 0;
        EVP_DigestFinal_ex(m_context, digest.data(), &length);
        return digest;
    }

private:
    EVP_MD_CTX* m_context;
};

std::mutex digest_mutex;
std::map<fs::path, FileIdentity>& digest_cache()
{
    static std::map<fs::path, FileIdentity> cache;
    return cache;
}

std::mutex recipe_mutex;
// std::less<> lets find() take a string_view without building a string first.
std::map<std::string, std::string, std::less<>>& recipe_cache()
{
    static std::map<std::string, std::string, std::less<>> cache;
    return cache;
}

// Lists the files whose change should alter the identity: the command, absolute path arguments and
// the TypeScript SDK files named in the options. Yields nothing if an SDK folder cannot be listed,
// since an incomplete list would miss changes.
std::optional<std::vector<fs::path>> launch_files(const LaunchSpec& launch)
{
    std::vector<fs::path> files { launch.command };
    // Flags such as "--stdio" and relative arguments are not treated as files; they still count
    // through the launch description.
    for (const auto& argument : launch.args)
        if (argument.starts_with('/'))
            files.emplace_back(argument);
    if (launch.initialization_options) {
        const auto& options = *launch.initialization_options;
        auto server = json::json_pointer("/tsserver/path");
        // The contains() test comes first because at() throws for a pointer that leads nowhere.
        if (options.contains(server) && options.at(server).is_string()) {
            fs::path script(options.at(server).get<std::string>());
            files.push_back(script);
            // The SDK folder is taken from the script's parent, so a path lacking either part
            // cannot be used.
            if (!script.has_filename() || !script.has_parent_path())
                return std::nullopt;
            auto listed = sdk_inventory(script.parent_path());
            if (!listed)
                return std::nullopt;
            files.insert(files.end(), listed->begin(), listed->end());
        }
        auto tsdk = json::json_pointer("/typescript/tsdk");
        if (options.contains(tsdk) && options.at(tsdk).is_string()) {
            auto listed = sdk_inventory(fs::path(options.at(tsdk).get<std::string>()));
            if (!listed)
                return std::nullopt;
            files.insert(files.end(), listed->begin(), listed->end());
        }
    }
    // Sorting must come first, since unique removes only neighbouring duplicates. It also makes
    // the list independent of argument order, which the position-by-position comparison in the
    // health cache needs.
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

/// Compact JSON with members in ascending key order at every level (nlohmann's own order).
std::string launch_description(const LaunchSpec& launch)
{
    auto extensions = json::array();
    for (const auto& [suffix, language] : launch.extensions)
        extensions.push_back(json::array({ suffix, language }));
    json description { { "command", launch.command.native() }, { "args", launch.args }, { "extensions", extensions },
        { "initializationOptions", launch.initialization_options.value_or(json(nullptr)) } };
    // The strict handler throws on text that is not valid UTF-8; tool_identities_inner catches
    // that and gives no identity.
    return description.dump(-1, ' ', false, json::error_handler_t::strict);
}

// The length goes in first, as eight bytes with the lowest first, so that "ab" then "c" hashes
// differently from "a" then "bc". A length of 258 is written as 2, 1 and six zeros.
void append_piece(Hasher& hasher, std::string_view piece)
{
    std::uint64_t length = piece.size();
    std::array<std::uint8_t, 8> bytes {};
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    hasher.update(bytes.data(), bytes.size());
    hasher.update(piece.data(), piece.size());
}

}

Digest sha256(std::string_view bytes)
{
    Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.finish();
}

std::string hex(const Digest& digest)
{
    std::string text;
    // Two digits for each byte, with the leading zero kept: 10 becomes "0a".
    for (auto byte : digest)
        text += fmt::format("{:02x}", byte);
    return text;
}

// Describes a file by metadata alone and leaves the digest unset. Missing files, anything but a
// regular file, and files over the limit give nothing.
std::optional<FileIdentity> file_identity(const fs::path& path)
{
    std::error_code error;
    // Resolving links gives one path, and so one digest cache entry, however the file was reached.
    auto canonical = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    struct stat status {};
    if (::stat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<std::uint64_t>(status.st_size) > file_limit)
        return std::nullopt;
    FileIdentity identity;
    identity.path = canonical;
    // Device, inode and change time, for example "8:77:100:5". The change time moves even when a
    // program writes the file and then sets its modification time back.
    identity.stat_key = fmt::format("{}:{}:{}:{}", static_cast<std::uint64_t>(static_cast<std::int64_t>(status.st_dev)),
        static_cast<std::uint64_t>(status.st_ino), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec));
    if (status.st_mtim.tv_nsec >= 0 && status.st_mtim.tv_nsec <= 999999999)
        identity.modified = std::pair<std::int64_t, std::int64_t>(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    return identity;
}

// With a digest requested, the file is examined, looked up in the cache, read in full and examined
// again, so a digest is stored only for a file that appeared unchanged throughout.
std::optional<FileIdentity> identify_file(const fs::path& path, bool with_digest)
{
    auto first = file_identity(path);
    if (!first || !with_digest)
        return first;
    {
        std::lock_guard lock(digest_mutex);
        auto& cache = digest_cache();
        // Matching metadata lets the stored digest stand in for reading the file again.
        if (auto found = cache.find(first->path); found != cache.end() && found->second.same_metadata(*first))
            return found->second;
    }
    FileHandle handle(::open(first->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!handle)
        return std::nullopt;
    Hasher hasher;
    std::vector<char> buffer(65536);
    std::uint64_t total = 0;
    for (;;) {
        auto got = ::read(handle.get(), buffer.data(), buffer.size());
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // Checked again while reading, because the file may grow after its size was taken.
        if (total > file_limit)
            return std::nullopt;
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
    }
    auto second = file_identity(first->path);
    // Both sides still lack a digest here, so this compares metadata with metadata; setting the
    // digest any earlier would break the comparison.
    if (!second || total != first->size || !(*second == *first))
        return std::nullopt;
    first->digest = hasher.finish();
    std::lock_guard lock(digest_mutex);
    auto& cache = digest_cache();
    // At 512 entries the whole cache is dropped, which costs only rereading. The entry is then
    // added, so the map holds at most 512.
    if (cache.size() > 511)
        cache.clear();
    cache.insert_or_assign(first->path, *first);
    return first;
}

std::string recipe_identity(std::string_view id)
{
    {
        std::lock_guard lock(recipe_mutex);
        if (auto found = recipe_cache().find(id); found != recipe_cache().end())
            return found->second;
    }
    std::string identity;
    if (const auto* found = language_recipes::recipe(id)) {
        Hasher hasher;
        // The label and the zero byte after it separate this hash from other uses of SHA-256.
        // Altering the text changes the identity of every tool that has a recipe.
        constexpr std::string_view label = "tavrin-recipe-identity";
        static_assert(label.size() == 22);
        hasher.update(label.data(), label.size());
        std::uint8_t zero = 0;
        hasher.update(&zero, 1);
        std::array<std::uint8_t, 4> revision {};
        for (int i = 0; i < 4; ++i)
            revision[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(found->revision >> (8 * i));
        hasher.update(revision.data(), revision.size());
        append_piece(hasher, found->id);
        append_piece(hasher, found->package_json);
        append_piece(hasher, found->package_lock);
        // The install arguments are included, so a different way of installing the same packages
        // gives a different identity.
        for (const auto& argument : npm_install_arguments())
            append_piece(hasher, argument);
        identity = hex(hasher.finish());
    } else {
        // Tools without a recipe get readable text, not a hash: an id "x" gives
        // "tavrin-unpackaged-tool:x:scheme-1".
        identity = fmt::format("tavrin-unpackaged-tool:{}:scheme-1", id);
    }
    std::lock_guard lock(recipe_mutex);
    // Another thread may have stored the same id since the first look; emplace then leaves that
    // entry in place.
    recipe_cache().emplace(std::string(id), identity);
    return identity;
}

// Returns one identity per launch, in the order given. One file that cannot be identified, or one
// launch that cannot be described, rejects them all. Without digests the files carry metadata
// only, but the launch digest is still computed.
std::optional<ToolIdentity> tool_identities_inner(std::string_view id, const std::vector<LaunchSpec>& launches, bool with_digest)
{
    ToolIdentity identities;
    for (const auto& launch : launches) {
        auto files = launch_files(launch);
        if (!files)
            return std::nullopt;
        LaunchIdentity identity;
        for (const auto& file : *files) {
            auto found = identify_file(file, with_digest);
            if (!found)
                return std::nullopt;
            identity.files.push_back(std::move(*found));
        }
        std::string description;
        try {
            description = launch_description(launch);
        } catch (const json::exception&) {
            return std::nullopt;
        }
        identity.digest = sha256(description);
        identities.push_back(std::move(identity));
    }
    auto recipe = recipe_identity(id);
    for (auto& identity : identities) {
        // The raw launch digest has a fixed length and comes first, so the recipe text after it
        // cannot be confused with it. Hashing both means that a changed recipe changes the
        // identity even if the launch and its files look the same.
        std::string combined(identity.digest.begin(), identity.digest.end());
        combined += recipe;
        identity.digest = sha256(combined);
    }
    return identities;
}

}
