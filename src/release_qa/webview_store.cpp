/*
 * Names, lists and removes a profile's persistent web-view store, and records how the removal
 * ended. Removal and logging both use the store id held in the profile. remove_profile_store does
 * the checked removal, run_within_time_limit can bound its duration, and record_disposal_outcome
 * turns the result into a log record and an exit status. Failures travel as a stage name plus a
 * text, and the stage reaches the log unchanged.
 */
#include "release_qa/webview_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

// Part of the hashed input, so changing it gives each profile a new id and its existing store
// folder is no longer matched.
constexpr std::string_view store_id_domain = "tavrin-release-qa-webview-v1";
constexpr std::size_t max_failure_message = 512;

// The first 512 characters (not bytes) of a failure text.
std::string clip_message(const std::string& text)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
        // falls where character 513 starts and never splits one: 600 two-byte characters come back
        // as the first 1024 bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == max_failure_message)
            return text.substr(0, i);
    }
    return text;
}

}

Uuid derive_webview_store_id(std::string_view canonical_root, const Uuid& profile_id)
{
    std::string input;
    input.append(store_id_domain);
    // A POSIX path cannot contain a zero byte, so the separators keep domain, root and id apart,
    // and two different pairs never give the same input.
    input.push_back('\0');
    input.append(canonical_root);
    input.push_back('\0');
    input.append(reinterpret_cast<const char*>(profile_id.data()), profile_id.size());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // SHA-256 of a buffer in memory cannot fail short of memory exhaustion.
    EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha256(), nullptr);

    Uuid id {};
    std::copy_n(digest, id.size(), id.begin());
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

WebViewStorePaths webview_store_paths(const std::filesystem::path& webview_folder, const Uuid& store_id)
{
    auto store = webview_folder / uuid_text(store_id);
    return { store, store / "data", store / "cache" };
}

std::expected<std::vector<Uuid>, std::string> list_webview_stores(const std::filesystem::path& webview_folder)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(webview_folder, error);
    // A folder that is missing or cannot be opened is an error, not an empty list.
    if (error)
        return std::unexpected(error.message());
    std::vector<Uuid> stores;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return std::unexpected(error.message());
        // Only real folders are stores; a link named like one is not ours to follow.
        auto status = it->symlink_status(error);
        if (error)
            return std::unexpected(error.message());
        if (!std::filesystem::is_directory(status))
            continue;
        auto name = it->path().filename().string();
        // Comparing with the lower-case form skips a folder named in upper case, which
        // webview_store_paths could not lead back to from the id.
        if (auto id = parse_uuid(name); id && name == uuid_text(*id))
            stores.push_back(*id);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen here.
    if (error)
        return std::unexpected(error.message());
    return stores;
}

std::expected<void, std::string> remove_webview_store(const std::filesystem::path& webview_folder, const Uuid& store_id)
{
    std::error_code error;
    std::filesystem::remove_all(webview_store_paths(webview_folder, store_id).store, error);
    if (error)
        return std::unexpected(error.message());
    return {};
}

std::expected<void, DisposalFailure> remove_profile_store(const ReleaseQaProfile& profile)
{
    auto webview_folder = profile.root / "webview";
    auto listed = [&](const std::vector<Uuid>& stores) {
        return std::find(stores.begin(), stores.end(), profile.webview_store_id) != stores.end();
    };
    auto before = list_webview_stores(webview_folder);
    if (!before)
        return std::unexpected(DisposalFailure { "enumerate-error", before.error() });
    if (listed(*before)) {
        if (auto removed = remove_webview_store(webview_folder, profile.webview_store_id); !removed)
            return std::unexpected(DisposalFailure { "remove-error", removed.error() });
    }
    // The second listing, not the removal's own result, decides success, and it also runs when
    // there was nothing to remove.
    auto after = list_webview_stores(webview_folder);
    if (!after)
        return std::unexpected(DisposalFailure { "enumerate-error", after.error() });
    if (listed(*after))
        return std::unexpected(DisposalFailure { "still-enumerated", "the web-view store is still listed after its removal" });
    return {};
}

std::expected<void, DisposalFailure> run_within_time_limit(
    std::function<std::expected<void, DisposalFailure>()> removal, std::chrono::milliseconds limit)
{
    // Shared with the removal thread, which may outlive this call after a timeout.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<void, DisposalFailure>> outcome;
    };
    auto shared = std::make_shared<Shared>();
    // The detached thread owns shared and removal, so both survive a timeout. Whatever removal
    // captures by reference must live as long, and it must report failure through its result,
    // because an exception leaving a thread ends the process.
    std::thread([shared, removal = std::move(removal)] {
        auto outcome = removal();
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The thread runs removal without holding the lock, so this wait can end at the limit. The
    // predicate also covers an outcome stored before the wait began.
    if (!shared->done.wait_for(lock, limit, [&] { return shared->outcome.has_value(); }))
        return std::unexpected(DisposalFailure { "timeout", "" });
    return std::move(*shared->outcome);
}

int record_disposal_outcome(const ReleaseQaProfile& profile, const std::expected<void, DisposalFailure>& outcome)
{
    if (outcome) {
        profile.event_log.append("webview-dispose-complete",
            { { "webviewStoreId", profile.webview_store_id_text() }, { "verifiedAbsent", true }, { "stage", "complete" },
                { "message", "" } });
        return 0;
    }
    profile.event_log.append("webview-dispose-failed",
        { { "webviewStoreId", profile.webview_store_id_text() }, { "verifiedAbsent", false },
            { "stage", outcome.error().stage }, { "message", clip_message(outcome.error().message) } });
    return 78;
}

}
