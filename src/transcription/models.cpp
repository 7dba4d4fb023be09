/*
 * Produces the list of transcription models for OpenAI or OpenRouter and caches it per provider.
 * transcription_models takes the cache slot's lock, answers from a fresh cache, and otherwise has
 * load_provider_models fetch the JSON and hand it to the provider's parser, which filters,
 * deduplicates and sorts the entries. When loading fails, OpenAI falls back to the built-in table
 * and OpenRouter to its last list, if there is one. The built-in table also decides the display
 * texts and order of OpenAI's models.
 */
#include "transcription/models.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "provider_auth/service_http.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

struct BuiltinModel {
    std::string_view id;
    std::string_view name;
    std::string_view description;
};

// The row order is the sort order, because openai_rank returns the row index. Its value for
// unknown ids and the bound in openai_model_supported are both a literal 5, so adding a row means
// changing those too.
constexpr std::array<BuiltinModel, 5> builtin_table { {
    { "gpt-transcribe", "GPT Transcribe", "Recommended for dictation" },
    { "gpt-live-transcribe", "GPT Live Transcribe", "Streams audio while you speak" },
    { "gpt-4o-transcribe", "GPT-4o Transcribe", "Earlier high-accuracy model" },
    { "gpt-4o-mini-transcribe", "GPT-4o mini Transcribe", "Lower cost" },
    { "whisper-1", "Whisper", "The original Whisper model" },
} };

// These two limits count every array element looked at, skipped ones included, so a huge answer
// costs bounded work: the 4001st OpenAI element ends the loop.
constexpr std::size_t openai_models_examined = 4'000;
constexpr std::size_t openrouter_models_examined = 1'000;
constexpr std::size_t model_list_cap = 4'194'304;

bool ascii_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts three of the built-in ids followed by eleven characters of the form -dddd-dd-dd.
// "gpt-transcribe-1234-56-78" has 14 + 11 = 25 characters and passes, as only digits and dashes
// are checked, not whether the date exists.
bool dated_snapshot(std::string_view id)
{
    for (std::string_view base : { "gpt-transcribe", "gpt-4o-transcribe", "gpt-4o-mini-transcribe" }) {
        if (id.size() != base.size() + 11 || !id.starts_with(base))
            continue;
        auto date = id.substr(base.size());
        if (date[0] == '-' && ascii_digits(date.substr(1, 4)) && date[5] == '-' && ascii_digits(date.substr(6, 2))
            && date[8] == '-' && ascii_digits(date.substr(9, 2)))
            return true;
    }
    return false;
}

int openai_rank(std::string_view id)
{
    for (std::size_t index = 0; index < builtin_table.size(); ++index) {
        if (builtin_table[index].id == id)
            return static_cast<int>(index);
    }
    return 5;
}

// Restricts ids to 1 to 128 ASCII letters, digits and - . / : _ characters, so "vendor/model:free"
// passes while a space or a non-ASCII byte fails.
bool openrouter_id(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '/' || c == ':' || c == '_';
    });
}

}

nlohmann::ordered_json to_json(const TranscriptionModelCatalog& catalog)
{
    auto models = nlohmann::ordered_json::array();
    for (const auto& model : catalog.models) {
        nlohmann::ordered_json entry;
        entry["id"] = model.id;
        entry["name"] = model.name;
        // A missing description is written as null rather than left out, so the key is present in
        // each entry; the notice below works the same way.
        entry["description"] = model.description ? nlohmann::ordered_json(*model.description) : nlohmann::ordered_json();
        entry["recommended"] = model.recommended;
        models.push_back(std::move(entry));
    }
    nlohmann::ordered_json answer;
    answer["models"] = std::move(models);
    answer["source"] = catalog.source;
    answer["notice"] = catalog.notice ? nlohmann::ordered_json(*catalog.notice) : nlohmann::ordered_json();
    return answer;
}

std::vector<TranscriptionModel> builtin_openai_models()
{
    std::vector<TranscriptionModel> models;
    for (const auto& row : builtin_table)
        models.push_back(openai_model_entry(row.id));
    return models;
}

bool openai_model_supported(std::string_view id)
{
    return openai_rank(id) < 5 || dated_snapshot(id);
}

TranscriptionModel openai_model_entry(std::string_view id)
{
    // Ids outside the table keep these defaults, with the id doubling as the name. The description
    // fits because parse_openai_models lets only dated snapshots through besides the table's own
    // ids.
    TranscriptionModel model { std::string(id), std::string(id), "Dated snapshot", id == "gpt-transcribe" };
    for (const auto& row : builtin_table) {
        if (row.id == id) {
            model.name = row.name;
            model.description = std::string(row.description);
        }
    }
    return model;
}

bool openai_model_order(std::string_view left, std::string_view right)
{
    auto left_rank = openai_rank(left);
    auto right_rank = openai_rank(right);
    // Table models come first in row order; dated snapshots share rank 5 and are ordered by id, so
    // those of one model run from oldest to newest.
    if (left_rank != right_rank)
        return left_rank < right_rank;
    return left < right;
}

std::vector<TranscriptionModel> parse_openai_models(const nlohmann::json& value)
{
    std::vector<TranscriptionModel> models;
    if (!value.is_object() || !value.contains("data") || !value["data"].is_array())
        return models;
    const auto& data = value["data"];
    std::size_t examined = 0;
    for (const auto& element : data) {
        if (examined++ == openai_models_examined)
            break;
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string())
            continue;
        const auto& id = element["id"].get_ref<const std::string&>();
        if (!openai_model_supported(id))
            continue;
        if (std::any_of(models.begin(), models.end(), [&](const TranscriptionModel& taken) { return taken.id == id; }))
            continue;
        models.push_back(openai_model_entry(id));
    }
    std::stable_sort(models.begin(), models.end(),
        [](const TranscriptionModel& left, const TranscriptionModel& right) { return openai_model_order(left.id, right.id); });
    return models;
}

bool architecture_lists(const nlohmann::json& entry, std::string_view field, std::string_view value)
{
    // The field name goes into a JSON pointer unescaped, so it must not contain / or ~. A missing
    // architecture object makes contains return false instead of throwing.
    auto pointer = nlohmann::json::json_pointer(fmt::format("/architecture/{}", field));
    if (!entry.contains(pointer))
        return false;
    const auto& list = entry.at(pointer);
    if (!list.is_array())
        return false;
    return std::any_of(list.begin(), list.end(),
        [&](const nlohmann::json& item) { return item.is_string() && item.get_ref<const std::string&>() == value; });
}

// Collapses each run of white space, line breaks included, to one space and drops it at both ends.
// Non-strings and blank text give nullopt, which leaves the substitute to the caller.
std::optional<std::string> clean_catalog_text(const nlohmann::json& value, std::size_t limit)
{
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    std::string cleaned;
    std::string piece;
    auto flush = [&] {
        if (piece.empty())
            return;
        if (!cleaned.empty())
            cleaned.push_back(' ');
        cleaned += piece;
        piece.clear();
    };
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (utf8::is_white_space(character))
            flush();
        else
            piece.append(text, offset, length);
        offset += length;
    }
    flush();
    if (cleaned.empty())
        return std::nullopt;
    if (utf8::count_characters(cleaned) <= limit)
        return cleaned;
    // Cuts on character boundaries, not inside a UTF-8 sequence. The ellipsis comes on top of the
    // limit: with limit 120, a text of 130 characters becomes 120 plus the ellipsis, 121 in all.
    std::size_t offset = 0;
    for (std::size_t kept = 0; kept < limit; ++kept)
        offset += utf8::decode_at(cleaned, offset).second;
    cleaned.resize(offset);
    cleaned += "\u2026";
    return cleaned;
}

std::vector<TranscriptionModel> parse_openrouter_models(const nlohmann::json& value)
{
    std::vector<TranscriptionModel> models;
    if (!value.is_object() || !value.contains("data") || !value["data"].is_array())
        return models;
    std::size_t examined = 0;
    for (const auto& element : value["data"]) {
        if (examined++ == openrouter_models_examined)
            break;
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string())
            continue;
        const auto& id = element["id"].get_ref<const std::string&>();
        // The output modality is checked although the request URL already asks for it, so the
        // result does not depend on the service applying that filter.
        if (!openrouter_id(id) || !architecture_lists(element, "input_modalities", "audio")
            || !architecture_lists(element, "output_modalities", "transcription"))
            continue;
        if (std::any_of(models.begin(), models.end(), [&](const TranscriptionModel& taken) { return taken.id == id; }))
            continue;
        auto name = clean_catalog_text(element.value("name", nlohmann::json()), 120);
        auto description = clean_catalog_text(element.value("description", nlohmann::json()), 200);
        models.push_back({ id, name ? *name : id, description, false });
    }
    std::stable_sort(models.begin(), models.end(), [](const TranscriptionModel& left, const TranscriptionModel& right) {
        return utf8::lowercase(left.name) < utf8::lowercase(right.name);
    });
    return models;
}

// Fetches one URL and returns its parsed JSON, or a message for the user. The context is held by
// reference across the wait, so it must outlive the coroutine. Without a key no Authorization
// header is sent.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_model_list(
    const TranscriptionContext& context, std::string url, std::optional<std::string> key, TranscriptionProvider provider)
{
    auto name = provider_name(provider);
    const auto& limits = context.state.limits();
    HttpsGetRequest request;
    request.url = std::move(url);
    request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.model_list);
    request.trusted_ca_file = context.endpoints.trusted_ca_file;
    request.connect_to = context.endpoints.connect_to;
    if (key) {
        request.headers.push_back(fmt::format("Authorization: Bearer {}", *key));
        wipe(*key);
    }
    if (provider == TranscriptionProvider::openrouter)
        insert_title_header(request);
    auto sending = send_to_provider(std::move(request), model_list_cap);
    auto reply = co_await std::move(sending);
    switch (reply.kind) {
    case ProviderReply::Kind::answered:
        break;
    case ProviderReply::Kind::no_client:
        co_return std::unexpected("Could not prepare the transcription connection.");
    case ProviderReply::Kind::timed_out:
        co_return std::unexpected(fmt::format("{} did not answer in time.", name));
    case ProviderReply::Kind::connect_failed:
        co_return std::unexpected(fmt::format("Could not connect to {}. Check your internet connection.", name));
    case ProviderReply::Kind::too_large:
        co_return std::unexpected(response_too_large);
    case ProviderReply::Kind::interrupted:
        co_return std::unexpected(response_interrupted);
    case ProviderReply::Kind::canceled:
    case ProviderReply::Kind::failed:
        co_return std::unexpected(fmt::format("Could not reach {}.", name));
    }
    // The kind "answered" only says that a reply arrived, so error statuses are sorted out here.
    if (reply.status < 200 || reply.status > 299)
        co_return std::unexpected(status_error(provider, reply.status));
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
    // Valid JSON of the wrong shape passes, and the parsers turn it into an empty list.
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded())
        co_return std::unexpected(fmt::format("{} returned an unreadable model list.", name));
    co_return parsed;
}

boost::asio::awaitable<std::expected<std::vector<TranscriptionModel>, std::string>> load_provider_models(
    const TranscriptionContext& context, TranscriptionProvider provider)
{
    // OpenRouter's list is fetched without a key. OpenAI's needs one, and a missing key gets a
    // different message from a store that could not be read.
    if (provider == TranscriptionProvider::openrouter) {
        auto fetching = fetch_model_list(context,
            context.endpoints.openrouter_base + "/api/v1/models?output_modalities=transcription", std::nullopt, provider);
        auto value = co_await std::move(fetching);
        if (!value)
            co_return std::unexpected(std::move(value).error());
        co_return parse_openrouter_models(*value);
    }
    auto reading = read_transcription_key(context.keys, context.state.limits(), provider);
    auto key = co_await std::move(reading);
    if (key.kind == provider_auth::ApiKeyLookup::Kind::Missing)
        co_return std::unexpected("Add an OpenAI transcription key to see which models it can use.");
    if (key.kind != provider_auth::ApiKeyLookup::Kind::Saved)
        co_return std::unexpected("The OS credential store could not be read.");
    auto fetching = fetch_model_list(
        context, context.endpoints.openai_base + "/v1/models", std::string(key.key), provider);
    auto value = co_await std::move(fetching);
    if (!value)
        co_return std::unexpected(std::move(value).error());
    co_return parse_openai_models(*value);
}

boost::asio::awaitable<std::expected<TranscriptionModelCatalog, std::string>> transcription_models(
    const TranscriptionContext& context, TranscriptionProvider provider, bool force)
{
    auto& slot = context.state.model_cache(provider);
    auto locking = slot.mutex.lock();
    // The guard lives through the fetch below, so callers for the same provider wait in line and
    // can then use the list just stored instead of fetching it again.
    auto guard = co_await std::move(locking);
    const auto& limits = context.state.limits();
    // Read before the fetch and stored with its result: if the key generation changes meanwhile,
    // the stored number no longer matches and the next call loads again. OpenRouter is fetched
    // without a key, so its number stays 0.
    std::uint64_t generation = provider == TranscriptionProvider::openai ? live_openai_key_generation(context.keys) : 0;
    auto& cache = slot.cache;
    if (cache.models) {
        // A clock that went backwards counts as age zero, not as a negative age.
        auto now = limits.now();
        auto age = now < cache.fetched_at ? TranscriptionLimits::Duration::zero()
                                          : std::chrono::duration_cast<std::chrono::seconds>(now - cache.fetched_at);
        // A forced call does not bypass the cache outright: a list younger than
        // model_list_forced_fresh still answers, which keeps rapid refreshes from each causing a
        // request.
        bool fresh = cache.generation == generation && age < limits.model_list_fresh
            && (!force || age < limits.model_list_forced_fresh);
        if (fresh)
            co_return TranscriptionModelCatalog { *cache.models, "live", std::nullopt };
        // A list loaded under another key generation must not be shown again; one that is merely
        // too old stays as a fallback.
        if (cache.generation != generation)
            cache.models.reset();
    }

    auto loading = load_provider_models(context, provider);
    auto loaded = co_await std::move(loading);
    if (loaded) {
        cache.models = *loaded;
        cache.fetched_at = limits.now();
        cache.generation = generation;
        std::optional<std::string> notice;
        if (loaded->empty())
            notice = provider == TranscriptionProvider::openai
                ? "This OpenAI key doesn't list any supported transcription models."
                : "OpenRouter currently lists no transcription models.";
        co_return TranscriptionModelCatalog { std::move(*loaded), "live", std::move(notice) };
    }
    // A failed load does not advance fetched_at, so it cannot make an old list look fresh. OpenAI
    // answers with the built-in table even when an older list is cached, and the error travels
    // along as the notice.
    if (provider == TranscriptionProvider::openai)
        co_return TranscriptionModelCatalog { builtin_openai_models(), "builtin", std::move(loaded).error() };
    if (cache.models)
        co_return TranscriptionModelCatalog { *cache.models, "live",
            fmt::format("{} Showing the last list.", loaded.error()) };
    // Reached only for OpenRouter with nothing cached, as there is no built-in list to offer in
    // its place.
    co_return std::unexpected(std::move(loaded).error());
}

}
