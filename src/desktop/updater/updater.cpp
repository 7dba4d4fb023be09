/*
 * Finds, downloads, verifies and installs application updates. check_for_update walks the
 * endpoints and lets read_manifest decide whether the first answer offers something newer; the
 * resulting UpdateInfo then carries address, signature and version into download_update and
 * install_update. Both of those go through verify_package, so the bytes are checked after the
 * transfer and again just before the executable is replaced. Network traffic goes through fetch,
 * for manifests and packages alike. Nothing is remembered between calls, and failures come back as
 * sentences to show the user.
 */
#include "desktop/updater/updater.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/bounded_json.hpp"
#include "base/https_get.hpp"
#include "desktop/updater/minisign.hpp"

namespace tavrin_vazi_lib::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int max_redirects = 10;

// The numbers compare left to right, as arrays do. An empty prerelease means a full release, which
// ranks above every pre-release of the same numbers.
struct Version {
    std::array<std::uint64_t, 3> numbers {};
    std::string prerelease;
};

// Accepts exactly three dotted numbers with an optional leading "v", pre-release and build part.
// "v1.32.0-rc.1+linux" loses the "v" and "+linux", then splits into prerelease "rc.1" and numbers
// 1, 32, 0.
std::optional<Version> parse_version(std::string_view text)
{
    if (text.starts_with('v'))
        text.remove_prefix(1);
    // Build metadata has no rank, so it is dropped. It must go before the search for "-", or the
    // dash in "1.2.0+a-b" would be taken for the start of a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    Version version;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.prerelease = text.substr(dash + 1);
        text = text.substr(0, dash);
        // "1.2.0-" is refused: its empty pre-release would otherwise read as the full release
        // 1.2.0.
        if (version.prerelease.empty())
            return std::nullopt;
    }
    for (std::size_t part = 0; part < 3; ++part) {
        auto dot = text.find('.');
        auto number = text.substr(0, dot);
        auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), version.numbers[part]);
        // from_chars stops at the first character that is not a digit and still reports success,
        // so "2x" is caught only by checking that the whole part was used. A number too large for
        // 64 bits comes back as an error.
        if (number.empty() || error != std::errc {} || at != number.data() + number.size())
            return std::nullopt;
        if ((part < 2) != (dot != std::string_view::npos))
            return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view {} : text.substr(dot + 1);
    }
    return version;
}

// Pre-release identifiers compared as semantic versioning orders them.
int compare_prerelease(std::string_view a, std::string_view b)
{
    // An empty side is a full release and ranks higher: "" against "rc.1" gives 1, and two empty
    // sides are equal.
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    while (true) {
        auto a_dot = a.find('.');
        auto b_dot = b.find('.');
        auto a_part = a.substr(0, a_dot);
        auto b_part = b.substr(0, b_dot);
        bool a_number = !a_part.empty() && a_part.find_first_not_of("0123456789") == std::string_view::npos;
        bool b_number = !b_part.empty() && b_part.find_first_not_of("0123456789") == std::string_view::npos;
        int order = 0;
        // Digits are compared by length first and as text when the lengths match, so "9" ranks
        // below "10" and no length of number can overflow. A numeric identifier ranks below one
        // with letters; two of the latter compare as text.
        if (a_number && b_number)
            order = a_part.size() != b_part.size() ? (a_part.size() < b_part.size() ? -1 : 1) : a_part.compare(b_part);
        else if (a_number != b_number)
            order = a_number ? -1 : 1;
        else
            order = a_part.compare(b_part);
        if (order != 0)
            return order < 0 ? -1 : 1;
        // All identifiers so far were equal, so the side that runs out first is lower: "rc" ranks
        // below "rc.1".
        if (a_dot == std::string_view::npos || b_dot == std::string_view::npos)
            return a_dot == b_dot ? 0 : (a_dot == std::string_view::npos ? -1 : 1);
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

// A missing field and one of another type both give an empty string, so callers test for empty
// where the field is required.
std::string string_field(const json& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string {};
}

// Selects the wording of errors and the time limit in fetch: an overall timeout for a manifest, a
// stall timeout for a package.
enum class Purpose { Manifest, Package };

// One GET, following redirects here so that every hop is checked to be HTTPS.
std::expected<std::vector<std::uint8_t>, std::string> fetch(const UpdaterSettings& settings, const std::string& url,
    Purpose purpose, std::size_t cap, const DownloadProgress* progress)
{
    bool manifest = purpose == Purpose::Manifest;
    if (!url.starts_with("https://"))
        return std::unexpected(manifest ? fmt::format("The update feed address is not HTTPS: {}", url)
                                        : "The update package's address is not HTTPS, so the update was not downloaded.");
    HttpsSession session;
    if (!session)
        return std::unexpected("Couldn’t prepare the update connection. Try again.");
    std::string current = url;
    for (int hop = 0;; ++hop) {
        // Declared inside the loop, so each hop starts with an empty body and nothing from a
        // redirect's answer can end up in the result.
        std::vector<std::uint8_t> body;
        HttpsGetRequest request;
        request.url = current;
        request.user_agent = "tavrin-zedi-updater";
        request.connect_timeout = settings.connect_timeout;
        if (manifest)
            request.timeout = settings.check_timeout;
        else
            request.stall_timeout = std::chrono::seconds(60); // a slow package download may take its time
        request.trusted_ca_file = settings.trusted_ca_file;
        request.cap = cap;
        // A redirect's own small page is read and dropped; the hop is followed below.
        request.reads_body = [](long status) { return status >= 200 && status <= 399; };
        request.drops_body = [](long status) { return status >= 300 && status <= 399; };
        // progress is null for manifests, and each callback in it may be empty, so both are tested
        // before use.
        if (progress && progress->started)
            request.on_start = progress->started;
        request.on_data = [&](std::string_view piece) {
            body.insert(body.end(), piece.begin(), piece.end());
            if (progress && progress->chunk)
                progress->chunk(piece.size());
        };
        auto answer = session.get(request);
        long status = answer.status;
        auto code = static_cast<CURLcode>(answer.code);

        // Tested ahead of the status and transfer errors, so an oversized answer is reported as
        // such and not as a broken download.
        if (answer.over_cap)
            return std::unexpected(manifest ? "The update feed's answer is larger than expected."
                                            : fmt::format("The update package is larger than the {} bytes allowed, so the update was not downloaded.", cap));
        // A redirect status without a Location does not match here and falls through to the HTTP
        // status error below.
        if (code == CURLE_OK && status >= 300 && status < 400 && answer.location) {
            std::string next = std::move(*answer.location);
            if (!next.starts_with("https://"))
                return std::unexpected(manifest ? "The update feed redirected to an address that is not HTTPS."
                                                : "The update download was redirected to an address that is not HTTPS, so the update was not downloaded.");
            if (hop + 1 >= max_redirects)
                return std::unexpected("The update server redirected too many times.");
            current = std::move(next);
            continue;
        }
        if (answer.status_refused || (code == CURLE_OK && (status < 200 || status > 299)))
            return std::unexpected(manifest ? fmt::format("The update feed answered with HTTP status {}.", status)
                                            : fmt::format("The update download failed with HTTP status {}.", status));
        // Once part of the body has arrived, a transport error means a truncated answer. A failure
        // before that, such as a refused connection, goes on to the next case, whose wording
        // prompts a retry.
        if (code == CURLE_PARTIAL_FILE || (code != CURLE_OK && answer.body_started))
            return std::unexpected(manifest ? "The update feed's answer was cut off."
                                            : "The update download was cut off before it finished, so the update was not installed.");
        if (code != CURLE_OK) {
            // The page retries a check once on this wording.
            return std::unexpected(fmt::format("error sending request for url ({}): {}", current, curl_easy_strerror(code)));
        }
        // Signals the end of the transfer only; download_update still has to verify the bytes and
        // may yet fail.
        if (progress && progress->finished)
            progress->finished();
        return body;
    }
}

// The version a package was signed as: the "version:" field of its trusted comment. The
// release step signs with minisign's fields and this one, separated by tabs:
// "timestamp:1700000000\tfile:tavrin-zedi\tversion:1.32.0".
std::optional<std::string_view> signed_version(std::string_view comment)
{
    constexpr std::string_view field = "version:";
    // Walks the tab-separated fields from the left; the first one that starts with the prefix
    // wins. In the example above, "timestamp:…" and "file:…" are skipped and "1.32.0" is returned.
    // The result points into the caller's comment, which must outlive it.
    while (true) {
        auto tab = comment.find('\t');
        auto part = comment.substr(0, tab);
        if (part.starts_with(field))
            return part.substr(field.size());
        if (tab == std::string_view::npos)
            return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// The package must verify with the update-signing key and be signed as the version the
// feed offers: an older package, validly signed in its day, must not pass as a newer one.
std::expected<void, std::string> verify_package(const UpdaterSettings& settings, const UpdateInfo& update,
    std::span<const std::uint8_t> package)
{
    auto key = parse_public_key(settings.public_key);
    if (!key)
        return std::unexpected(key.error());
    // The comment comes back only when its own signature holds too, so the version read from it
    // below was written by the key's holder.
    auto comment = verify_signature(package, update.signature, *key);
    if (!comment)
        return std::unexpected(comment.error());
    auto version = signed_version(*comment);
    if (!version)
        return std::unexpected("The update package's signature does not name its version, so the update was not installed.");
    // read_manifest strips the "v" from the offered version, so the signed one must lose it as
    // well for the two to match.
    if (version->starts_with('v'))
        version->remove_prefix(1);
    // An exact text comparison, not one by rank: a package signed as "1.32.0+1" does not pass for
    // an offered "1.32.0".
    if (*version != update.version)
        return std::unexpected(fmt::format(
            "The update package was signed for version {}, not the offered {}, so the update was not installed.",
            *version, update.version));
    return {};
}

// Gives an empty path when the link cannot be read; install_update refuses to go on in that case.
fs::path installed_executable(const UpdaterSettings& settings)
{
    if (!settings.install_path.empty())
        return settings.install_path;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    // After an earlier update the running file is the replaced one.
    std::string text = self.string();
    // Linux appends this to the link's text once the running file has been unlinked or replaced.
    // "/opt/app (deleted)" becomes "/opt/app", the place where the newer file now lies.
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted))
        text.resize(text.size() - deleted.size());
    return text;
}

// The sentence for an install whose replacement of the executable failed.
std::string install_failure(const fs::path& target, const FileReplaceError& failure)
{
    const char* reason = std::strerror(failure.error);
    std::string_view step;
    switch (failure.step) {
    case FileReplaceStep::Create:
        // The one failure whose message names the path, as the usual remedy lies with the folder
        // or its permissions. The other steps share the sentence at the end.
        return fmt::format("The update could not be written next to {}: {}", target.string(), reason);
    case FileReplaceStep::Write:
        step = "write";
        break;
    case FileReplaceStep::Permissions:
        step = "permissions";
        break;
    case FileReplaceStep::Sync:
        step = "sync";
        break;
    case FileReplaceStep::Close:
        step = "close";
        break;
    case FileReplaceStep::Rename:
        step = "replace";
        break;
    }
    return fmt::format("The update could not be installed ({}: {}).", step, reason);
}

}

// Gives false when either version cannot be parsed, so an unreadable current version means that no
// update is offered.
bool is_newer_version(std::string_view candidate, std::string_view current)
{
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    if (!a || !b)
        return false;
    // Compared as numbers, not text: 1.10.0 is newer than 1.9.9 because 10 is greater than 9. The
    // pre-release counts only when all three numbers match.
    if (a->numbers != b->numbers)
        return a->numbers > b->numbers;
    return compare_prerelease(a->prerelease, b->prerelease) > 0;
}

std::expected<std::optional<UpdateInfo>, std::string> read_manifest(const json& manifest,
    const UpdaterSettings& settings)
{
    constexpr const char* invalid = "The update feed did not return valid update information.";
    if (!manifest.is_object())
        return std::unexpected(invalid);
    UpdateInfo update;
    update.version = string_field(manifest, "version");
    // Stored without the "v" because verify_package compares this text exactly with the signed
    // version.
    if (update.version.starts_with('v'))
        update.version.erase(0, 1);
    if (!parse_version(update.version))
        return std::unexpected(invalid);
    update.notes = string_field(manifest, "notes");
    update.published_at = string_field(manifest, "pub_date");
    // The whole manifest is kept, not just the entry for this platform.
    update.raw = manifest;
    // Decided before the package fields are read, so a feed that offers nothing newer is no error
    // even when it lacks an entry for this platform.
    if (!is_newer_version(update.version, settings.current_version))
        return std::optional<UpdateInfo> {};
    // Without a "platforms" object, the address and signature are read from the top level of the
    // manifest; with one, only from the entry for the configured target.
    const json* entry = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object())
            return std::unexpected(invalid);
        auto found = platforms->find(settings.target);
        if (found == platforms->end() || !found->is_object())
            return std::unexpected(fmt::format("The update {} has no package for this system ({}).", update.version, settings.target));
        entry = &*found;
    }
    update.url = string_field(*entry, "url");
    update.signature = string_field(*entry, "signature");
    // Both are required: without an address there is nothing to fetch, and without a signature
    // nothing could be verified.
    if (update.url.empty() || update.signature.empty())
        return std::unexpected(invalid);
    return std::optional<UpdateInfo>(std::move(update));
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterSettings& settings)
{
    if (settings.endpoints.empty())
        return std::unexpected("No update feed is configured.");
    std::string last_error;
    // Only a failed fetch moves on to the next endpoint. The first one that answers decides the
    // result, even if its manifest is malformed or offers nothing newer.
    for (const auto& endpoint : settings.endpoints) {
        auto body = fetch(settings, endpoint, Purpose::Manifest, settings.manifest_cap, nullptr);
        if (!body) {
            last_error = body.error();
            continue;
        }
        auto manifest = parse_bounded_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        if (!manifest)
            return std::unexpected("The update feed did not return valid update information.");
        return read_manifest(*manifest, settings);
    }
    // Reached when every endpoint failed; the error shown is that of the last one tried.
    return std::unexpected(last_error);
}

std::expected<std::vector<std::uint8_t>, std::string> download_update(const UpdaterSettings& settings,
    const UpdateInfo& update, const DownloadProgress& progress)
{
    // An unreadable key would make verification fail anyway, so it is caught before a package of
    // up to 512 MiB by default is downloaded.
    if (auto key = parse_public_key(settings.public_key); !key)
        return std::unexpected(key.error());
    auto package = fetch(settings, update.url, Purpose::Package, settings.package_cap, &progress);
    if (!package)
        return std::unexpected(package.error());
    // On failure the downloaded bytes are dropped with this call and the caller receives only the
    // error.
    if (auto verified = verify_package(settings, update, *package); !verified)
        return std::unexpected(verified.error());
    return package;
}

std::expected<void, std::string> install_update(const UpdaterSettings& settings, const UpdateInfo& update,
    const std::vector<std::uint8_t>& package)
{
    // The caller passes plain bytes that may have been held for some time since the download, so
    // nothing is written until they pass again.
    if (auto verified = verify_package(settings, update, package); !verified)
        return std::unexpected(verified.error());

    fs::path target = installed_executable(settings);
    if (target.empty())
        return std::unexpected("The installed application could not be located, so the update was not installed.");
    // Written beside the target under a fresh name, then renamed over it: the target is
    // either the old file or the whole new one, never a mix. It keeps its mode, and the
    // folder is synced so the new name survives a crash.
    std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    auto replaced = replace_file_contents(target, bytes, { .mode = 0755, .keep_existing_mode = true, .sync_folder = true });
    if (!replaced)
        return std::unexpected(install_failure(target, replaced.error()));
    return {};
}

}
