/*
 * Keeps the billing choices of both providers in one small JSON file and in a memory copy inside
 * ProviderAuthState. Readers go through read_billing, which fills the copy under its mutex.
 * write_billing takes a separate write lock, merges one provider's choice into the current pair,
 * stores the file through run_blocking and only then renews the copy. The per-provider getters
 * turn an unset choice into an error, and assert_openai_account builds on one of them to check an
 * account record.
 */
#include "provider_auth/billing.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/file_handle.hpp"
#include "base/private_files.hpp"
#include "base/strict_json.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::provider_auth {

namespace {

constexpr const char* billing_file_name = "provider-billing.json";
constexpr const char* billing_write_error =
    "Could not save the billing choice. Check that Tavrin Zedi's app data folder is writable.";

// One entry of the file: absent is subscription, null is unset; any other value refuses the
// whole file.
std::optional<std::optional<BillingChoice>> billing_entry(const nlohmann::json& object, const char* key)
{
    // The outer optional says whether the value is acceptable, the inner one whether a choice is
    // set: null gives a filled outer and an empty inner optional, while "apikey" falls through to
    // the empty outer one at the end.
    auto found = object.find(key);
    if (found == object.end())
        return std::optional<BillingChoice>(BillingChoice::subscription);
    if (found->is_null())
        return std::optional<BillingChoice>();
    if (*found == "subscription")
        return std::optional<BillingChoice>(BillingChoice::subscription);
    if (*found == "apiKey")
        return std::optional<BillingChoice>(BillingChoice::apiKey);
    return std::nullopt;
}

// An unset choice is written as null, not left out, because billing_entry reads an absent key as
// subscription and would turn unset into a real choice.
std::string entry_text(const std::optional<BillingChoice>& choice)
{
    if (!choice)
        return "null";
    return "\"" + std::string(billing_choice_text(*choice)) + "\"";
}

enum class FileRead { Missing, Failed };

// The whole file; a missing file is told apart from one that could not be read.
std::expected<std::string, FileRead> read_whole_file(const std::filesystem::path& path)
{
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Only ENOENT counts as missing. A permission error, for example, is Failed, so read_billing
    // does not take it for the subscription default.
    if (!file)
        return std::unexpected(errno == ENOENT ? FileRead::Missing : FileRead::Failed);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto count = ::read(file.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives, so this is tried again. Only a
        // count of 0 ends the file; a short read just goes round once more.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(FileRead::Failed);
        if (count == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// Creates the folder and puts the bytes in place; blocks.
bool store_billing_file(const std::filesystem::path& path, const std::string& bytes)
{
    if (!create_private_folders(path.parent_path()))
        return false;
    return replace_file_contents(path, bytes).has_value();
}

// The text at "/account/type" of an account record; empty when there is none.
std::string account_type(const nlohmann::json& record)
{
    // Each level is checked before it is used, so a malformed record gives an empty string, which
    // matches neither expected type in assert_openai_account.
    if (!record.is_object())
        return {};
    auto account = record.find("account");
    if (account == record.end() || !account->is_object())
        return {};
    auto type = account->find("type");
    if (type == account->end() || !type->is_string())
        return {};
    return type->get<std::string>();
}

// An unset choice is an error here and not a subscription, so callers cannot mistake it for
// something the user picked.
std::expected<BillingChoice, std::string> stored_choice(std::optional<BillingChoice> choice)
{
    if (!choice)
        return std::unexpected(billing_read_error);
    return *choice;
}

}

std::string_view provider_name(AuthProvider provider)
{
    return provider == AuthProvider::openai ? "OpenAI" : "Anthropic";
}

std::string_view billing_choice_text(BillingChoice choice)
{
    return choice == BillingChoice::apiKey ? "apiKey" : "subscription";
}

std::expected<std::filesystem::path, std::string> billing_path()
{
    auto folder = release_qa::app_data_dir();
    if (!folder)
        return std::unexpected(billing_read_error);
    return *folder / billing_file_name;
}

std::optional<BillingFile> parse_billing_file(std::string_view bytes)
{
    auto object = parse_object_with_unique_keys(bytes);
    if (!object)
        return std::nullopt;
    auto openai = billing_entry(*object, "openai");
    auto claude = billing_entry(*object, "claude");
    if (!openai || !claude)
        return std::nullopt;
    return BillingFile { *openai, *claude };
}

std::string billing_file_text(const BillingFile& choices)
{
    // Written by hand: the library's own printer sorts keys, and "openai" comes first.
    return "{\n  \"openai\": " + entry_text(choices.openai) + ",\n  \"claude\": " + entry_text(choices.claude) + "\n}";
}

std::expected<BillingFile, std::string> read_billing(ProviderAuthState& state)
{
    // Held across the file read, so the first readers do not each read the file.
    std::lock_guard lock(state.billing_cache_mutex);
    if (state.billing_cache)
        return *state.billing_cache;
    auto path = billing_path();
    if (!path)
        return std::unexpected(path.error());
    auto bytes = read_whole_file(*path);
    if (!bytes) {
        if (bytes.error() == FileRead::Failed)
            return std::unexpected(billing_read_error);
        // The default is cached like a parsed file, so later calls do not look for the file again;
        // write_billing replaces it once a choice is stored.
        state.billing_cache = BillingFile { BillingChoice::subscription, BillingChoice::subscription };
        return *state.billing_cache;
    }
    auto choices = parse_billing_file(*bytes);
    if (!choices)
        return std::unexpected(billing_read_error);
    state.billing_cache = *choices;
    return *choices;
}

boost::asio::awaitable<std::expected<void, std::string>> write_billing(
    ProviderAuthState& state, AuthProvider provider, BillingChoice choice)
{
    // The turn is held across the wait for the store, so a second writer reads the pair only after
    // the first has renewed the cache. With openai as apiKey and claude as subscription, setting
    // claude to apiKey writes apiKey for both.
    auto turn = co_await state.billing_write_lock.lock();
    // Re-read under the write lock, so a write of the other provider is never undone.
    auto current = read_billing(state);
    BillingFile choices = current ? *current : BillingFile {};
    (provider == AuthProvider::openai ? choices.openai : choices.claude) = choice;
    auto path = billing_path();
    if (!path)
        co_return std::unexpected(path.error());
    auto bytes = billing_file_text(choices);
    bool stored = false;
    try {
        // NOTE: the work and the pending task are named locals (see run_blocking).
        auto store = [path = *path, bytes] { return store_billing_file(path, bytes); };
        auto pending = run_blocking(std::move(store));
        stored = co_await std::move(pending);
    } catch (...) {
        stored = false;
    }
    if (!stored)
        co_return std::unexpected(billing_write_error);
    // Taken only after the wait, so readers are not held up by the disk and get the old pair until
    // the file is stored. read_billing locks this mutex itself, so it must not be held around that
    // call.
    std::lock_guard lock(state.billing_cache_mutex);
    state.billing_cache = choices;
    co_return std::expected<void, std::string> {};
}

std::expected<BillingChoice, std::string> claude_billing(ProviderAuthState& state)
{
    auto choices = read_billing(state);
    if (!choices)
        return std::unexpected(choices.error());
    return stored_choice(choices->claude);
}

std::expected<BillingChoice, std::string> openai_billing(ProviderAuthState& state)
{
    auto choices = read_billing(state);
    if (!choices)
        return std::unexpected(choices.error());
    return stored_choice(choices->openai);
}

std::expected<void, std::string> assert_openai_account(ProviderAuthState& state, const nlohmann::json& record)
{
    auto choice = openai_billing(state);
    if (!choice)
        return std::unexpected(choice.error());
    // An account record says "chatgpt" where the billing file says "subscription"; "apiKey" is the
    // same in both. A stored apiKey with a record of type "chatgpt" therefore fails with the API
    // key sentence.
    const char* expected_type = *choice == BillingChoice::apiKey ? "apiKey" : "chatgpt";
    if (account_type(record) == expected_type)
        return {};
    if (*choice == BillingChoice::subscription)
        return std::unexpected("OpenAI is set to subscription billing. Sign in with ChatGPT in Models & accounts; "
                               "Tavrin Zedi will not use an API key instead.");
    return std::unexpected("OpenAI is set to API key billing. Connect your saved key in Models & accounts; "
                           "Tavrin Zedi will not use your subscription instead.");
}

}
