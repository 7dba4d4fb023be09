#include "run_discovery/helper_usage.hpp"

#include <cmath>

#include "base/utf8.hpp"
#include "ipc/event_hub.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::run_discovery {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

/// The trimmed text when it is 1 to 160 bytes without a control character.
std::optional<std::string> reported_text(std::string_view raw)
{
    auto trimmed = utf8::trim_white_space(raw);
    if (trimmed.empty() || trimmed.size() > 160)
        return std::nullopt;
    for (std::size_t offset = 0; offset < trimmed.size();) {
        auto [character, length] = utf8::decode_at(trimmed, offset);
        if (is_control_character(character))
            return std::nullopt;
        offset += length;
    }
    return std::string(trimmed);
}

std::optional<std::string> reported_member(const json& value, const char* key)
{
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return reported_text(found->get_ref<const std::string&>());
}

/// A count: a non-negative integer below 2^53.
std::optional<std::uint64_t> count_of(const json& value)
{
    if (value.is_number_unsigned()) {
        auto count = value.get<std::uint64_t>();
        return count < usage_count_limit ? std::optional(count) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto count = value.get<std::int64_t>();
        return count >= 0 && static_cast<std::uint64_t>(count) < usage_count_limit ? std::optional(static_cast<std::uint64_t>(count)) : std::nullopt;
    }
    return std::nullopt;
}

/// The first candidate that is present and holds a count; names are members, "/…" pointers.
std::optional<std::uint64_t> read_counter(const json& usage, std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates) {
        const json* value = nullptr;
        if (candidate[0] == '/') {
            auto pointer = json::json_pointer(candidate);
            if (usage.contains(pointer))
                value = &usage.at(pointer);
        } else if (auto found = usage.find(candidate); found != usage.end()) {
            value = &*found;
        }
        if (!value)
            continue;
        if (auto count = count_of(*value))
            return count;
    }
    return std::nullopt;
}

/// a + b, or nothing when it reaches 2^53.
std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b)
{
    auto sum = a + b;
    if (sum >= usage_count_limit || sum < a)
        return std::nullopt;
    return sum;
}

ordered_json count_json(const std::optional<std::uint64_t>& count)
{
    return count ? ordered_json(*count) : ordered_json(nullptr);
}

}

HelperUsageObserver::HelperUsageObserver(std::string provider_name, std::string model_name, bool fast, std::string purpose_name)
    : provider(std::move(provider_name))
    , model(std::move(model_name))
    , purpose(std::move(purpose_name))
{
    if (auto uuid = release_qa::random_uuid_v4())
        execution_id = release_qa::uuid_text(*uuid);
    if (provider == "openai" && fast) {
        service_tier = "priority";
        requested_service_tier = "priority";
        service_tier_source = "requested";
    }
}

void HelperUsageObserver::observe(const json& value)
{
    std::optional<std::string> type;
    if (value.is_object())
        if (auto found = value.find("type"); found != value.end() && found->is_string())
            type = found->get<std::string>();
    // 1. Only final events count.
    if (provider == "openai") {
        if (type == "turn.started") {
            m_turn_settled = false;
            return;
        }
        if (type != "turn.completed" && type != "turn.failed")
            return;
    } else if (type) {
        if (*type != "result")
            return;
    } else if (!value.is_object() || !value.contains("usage")) {
        return;
    }

    // 2. One per turn (one per request for every provider but Codex).
    if (m_turn_settled)
        return;
    m_turn_settled = true;
    auto remembered_model = model;
    auto remembered_model_source = model_source;
    auto remembered_tier = service_tier;
    auto remembered_tier_source = service_tier_source;
    ++m_final_events;

    // 3. The model.
    bool claude = provider == "claude";
    const json* model_usage = nullptr;
    if (auto found = value.find("modelUsage"); found != value.end() && found->is_object())
        model_usage = &*found;
    if (claude && model_usage && model_usage->size() >= 2) {
        m_model_conflict = true;
    } else {
        bool reported = false;
        if (auto named = reported_member(value, "model")) {
            model = *named;
            model_source = "reported";
            reported = true;
        } else if (claude && model_usage && model_usage->size() == 1) {
            if (auto only = reported_text(model_usage->begin().key())) {
                model = *only;
                model_source = "reported";
                reported = true;
            }
        }
        if (m_final_events >= 2
            && (model != remembered_model || model_source != remembered_model_source || (!reported && remembered_model_source == "reported")))
            m_model_conflict = true;
    }
    if (m_model_conflict) {
        model = "unattributed";
        model_source = "unknown";
    }

    // 4. The service tier.
    {
        std::optional<std::string> tier;
        if (auto found = value.find("service_tier"); found != value.end()) {
            if (found->is_string())
                tier = reported_text(found->get_ref<const std::string&>());
        } else {
            tier = reported_member(value, "serviceTier");
        }
        if (tier) {
            service_tier = tier;
            service_tier_source = "reported";
        }
        if (m_final_events >= 2
            && (service_tier != remembered_tier || service_tier_source != remembered_tier_source
                || (!tier && remembered_tier_source == "reported")))
            m_tier_conflict = true;
        if (m_tier_conflict) {
            service_tier.reset();
            service_tier_source = "unknown";
        }
    }

    // 5. The cost.
    {
        const json* cost = nullptr;
        if (auto found = value.find("total_cost_usd"); found != value.end())
            cost = &*found;
        else if (static const auto pointer = json::json_pointer("/usage/cost"); value.contains(pointer))
            cost = &value.at(pointer);
        if (cost && cost->is_number()) {
            auto amount = cost->get<double>();
            if (std::isfinite(amount) && amount >= 0) {
                auto sum = reported_cost.value_or(0.0) + amount;
                if (std::isfinite(sum))
                    reported_cost = sum;
            }
        }
    }

    // 6. The counts.
    UsageCounters event;
    if (auto found = value.find("usage"); found != value.end() && found->is_object()) {
        const auto& counts = *found;
        event.cached_input = read_counter(counts, { "cached_input_tokens", "cachedInputTokens", "cache_read_input_tokens",
                                                      "/input_tokens_details/cached_tokens", "/prompt_tokens_details/cached_tokens" });
        event.cache_write_input = read_counter(counts, { "cache_creation_input_tokens", "cache_write_input_tokens", "cacheWriteInputTokens",
                                                           "/input_tokens_details/cache_write_tokens", "/prompt_tokens_details/cache_write_tokens" });
        event.cache_write_1h_input = read_counter(counts, { "/cache_creation/ephemeral_1h_input_tokens" });
        event.input = read_counter(counts, { "input_tokens", "inputTokens", "prompt_tokens" });
        event.output = read_counter(counts, { "output_tokens", "outputTokens", "completion_tokens" });
        event.reasoning_output = read_counter(counts, { "reasoning_output_tokens", "reasoningOutputTokens",
                                                          "/output_tokens_details/reasoning_tokens", "/completion_tokens_details/reasoning_tokens" });
        event.total = read_counter(counts, { "total_tokens", "totalTokens" });
    }
    bool any_counter = event.input || event.cached_input || event.cache_write_input || event.cache_write_1h_input || event.output
        || event.reasoning_output || event.total;
    auto cache_write = event.cache_write_input ? event.cache_write_input : event.cache_write_1h_input;
    if (claude && event.input) {
        // Claude Zedi's input count leaves out cache reads and writes.
        std::optional<std::uint64_t> input = event.input;
        if (event.cached_input)
            input = checked_sum(*input, *event.cached_input);
        if (input && cache_write)
            input = checked_sum(*input, *cache_write);
        event.input = input;
    }

    // 7. A total derived from the parts.
    if (!event.total) {
        bool parts = claude ? (event.cached_input && event.cache_write_input && event.input && event.output) : (event.input && event.output);
        if (parts)
            event.total = checked_sum(*event.input, *event.output);
    }

    // 8. Counts that contradict each other are not taken.
    auto cache_sum = checked_sum(event.cached_input.value_or(0), cache_write.value_or(0));
    bool rejected = !cache_sum || (event.input && *event.input < *cache_sum)
        || (event.cache_write_input && event.cache_write_1h_input && *event.cache_write_1h_input > *event.cache_write_input)
        || (event.output && event.reasoning_output && *event.reasoning_output > *event.output) || !any_counter;
    if (rejected) {
        m_complete = false;
    } else {
        // 9. Completeness.
        std::optional<std::uint64_t> input = event.input;
        if (event.input) {
            m_complete = m_complete && event.cached_input && event.cache_write_input && event.output;
        } else {
            m_complete = false;
            if (event.cached_input || event.cache_write_input || event.cache_write_1h_input)
                input = *cache_sum;
        }
        // 10. Accumulate.
        if (!m_frozen) {
            auto output = event.output ? event.output : event.reasoning_output;
            std::optional<std::uint64_t> both;
            if (input || output)
                both = checked_sum(input.value_or(0), output.value_or(0));
            std::optional<std::uint64_t> total;
            if (both && event.total)
                total = std::max(*both, *event.total);
            else
                total = both ? both : event.total;
            if (!usage)
                usage = UsageCounters {};
            bool overflow = false;
            auto add = [&overflow](std::optional<std::uint64_t>& counter, const std::optional<std::uint64_t>& contribution) {
                if (!contribution)
                    return;
                auto sum = checked_sum(counter.value_or(0), *contribution);
                if (!sum)
                    overflow = true;
                else
                    counter = sum;
            };
            add(usage->input, input);
            add(usage->cached_input, event.cached_input);
            add(usage->cache_write_input, event.cache_write_input);
            add(usage->cache_write_1h_input, event.cache_write_1h_input);
            add(usage->output, output);
            add(usage->reasoning_output, event.reasoning_output);
            add(usage->total, total);
            if (overflow) {
                usage.reset();
                m_complete = false;
                m_frozen = true;
            }
        }
    }

    // 11. Availability.
    token_availability = !usage ? "unavailable" : m_complete ? "reported" : "partial";
}

void HelperUsageObserver::observe_line()
{
    if (!m_line_too_long) {
        auto value = json::parse(m_pending_line, nullptr, false);
        if (!value.is_discarded())
            observe(value);
    }
    m_pending_line.clear();
    m_line_too_long = false;
}

void HelperUsageObserver::feed(std::string_view piece)
{
    while (!piece.empty()) {
        auto end = piece.find('\n');
        auto part = piece.substr(0, end);
        if (!m_line_too_long) {
            if (m_pending_line.size() + part.size() > usage_line_limit) {
                m_line_too_long = true;
                m_pending_line.clear();
            } else {
                m_pending_line.append(part);
            }
        }
        if (end == std::string_view::npos)
            return;
        observe_line();
        piece.remove_prefix(end + 1);
    }
}

void HelperUsageObserver::finish_line()
{
    if (!m_pending_line.empty() || m_line_too_long)
        observe_line();
}

ordered_json HelperUsageObserver::payload(bool cancelled) const
{
    ordered_json report;
    report["executionId"] = execution_id;
    report["provider"] = provider;
    report["model"] = model;
    report["modelSource"] = model_source;
    report["purpose"] = purpose;
    report["serviceTier"] = service_tier ? ordered_json(*service_tier) : ordered_json(nullptr);
    report["serviceTierSource"] = service_tier_source;
    report["requestedServiceTier"] = requested_service_tier ? ordered_json(*requested_service_tier) : ordered_json(nullptr);
    report["outcome"] = cancelled ? std::string("cancelled") : outcome;
    report["tokenAvailability"] = token_availability;
    if (usage) {
        ordered_json counts;
        counts["inputTokens"] = count_json(usage->input);
        counts["cachedInputTokens"] = count_json(usage->cached_input);
        counts["cacheWriteInputTokens"] = count_json(usage->cache_write_input);
        counts["cacheWrite1hInputTokens"] = count_json(usage->cache_write_1h_input);
        counts["outputTokens"] = count_json(usage->output);
        counts["reasoningOutputTokens"] = count_json(usage->reasoning_output);
        counts["totalTokens"] = count_json(usage->total);
        report["usage"] = std::move(counts);
    } else {
        report["usage"] = nullptr;
    }
    report["reportedCost"] = reported_cost ? ordered_json(*reported_cost) : ordered_json(nullptr);
    return report;
}

std::string usage_purpose(NativeTaskKind kind, bool checks)
{
    switch (kind) {
    case NativeTaskKind::ThreadTitle:
        return "thread-title";
    case NativeTaskKind::Preferences:
        return "preference-learning";
    case NativeTaskKind::Discovery:
        break;
    }
    return checks ? "check-discovery" : "run-discovery";
}

UsageReportSink page_usage_sink()
{
    return [](const std::string& payload_text) { emit_event_text(helper_usage_event, payload_text); };
}

HelperUsageGuard::HelperUsageGuard(UsageReportSink sink, std::string provider, std::string model, bool fast, NativeTaskKind kind,
    std::shared_ptr<ActiveDiscovery> entry, bool checks)
    : m_sink(std::move(sink))
    , m_record(std::make_shared<Record>(HelperUsageObserver(std::move(provider), std::move(model), fast, usage_purpose(kind, checks))))
    , m_entry(std::move(entry))
{
}

HelperUsageGuard::~HelperUsageGuard()
{
    if (!m_dispatched.load(std::memory_order_acquire) || !m_sink)
        return;
    ordered_json payload;
    {
        std::lock_guard lock(m_record->lock);
        payload = m_record->observer.payload(false);
    }
    // Read after the copy, so a cancel that came before the end is always reported as such.
    if (m_entry && m_entry->cancelled.load(std::memory_order_acquire))
        payload["outcome"] = "cancelled";
    try {
        // Handed on as text so the page sees the keys in this order.
        m_sink(payload.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (...) {
        // A report that cannot be delivered is dropped; the request's own answer stands.
    }
}

void HelperUsageGuard::dispatch()
{
    m_dispatched.store(true, std::memory_order_release);
}

void HelperUsageGuard::outcome(std::string text)
{
    std::lock_guard lock(m_record->lock);
    m_record->observer.outcome = std::move(text);
}

}
