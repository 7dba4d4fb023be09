#include "persistence/transcript_model.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/utf8.hpp"
#include "persistence/json_text.hpp"

namespace tavrin_vazi_lib::persistence {

nlohmann::json to_json(const LocalTranscriptWriteState& state)
{
    return { { "generation", state.generation }, { "headSeq", state.head_seq }, { "tailSeq", state.tail_seq } };
}

std::expected<std::string, std::string> local_transcript_legacy_key(std::string_view provider, std::string_view thread_id)
{
    if (utf8::is_blank(thread_id))
        return std::unexpected(std::string("A local transcript requires a thread id"));
    if (provider == "claude")
        return fmt::format("{}{}", claude_legacy_prefix, thread_id);
    if (provider == "cursor")
        return fmt::format("{}{}", cursor_legacy_prefix, thread_id);
    return std::unexpected(std::string("Local transcript provider must be claude or cursor"));
}

std::optional<std::pair<std::string_view, std::string_view>> transcript_of_legacy_key(std::string_view key)
{
    if (key.size() <= claude_legacy_prefix.size())
        return std::nullopt;
    if (key.starts_with(claude_legacy_prefix))
        return std::pair { std::string_view("claude"), key.substr(claude_legacy_prefix.size()) };
    if (key.starts_with(cursor_legacy_prefix))
        return std::pair { std::string_view("cursor"), key.substr(cursor_legacy_prefix.size()) };
    return std::nullopt;
}

namespace {

struct PackedEntry {
    std::string record;
    std::optional<double> order;
    std::size_t position = 0;
    const nlohmann::json* entry = nullptr;
};

std::optional<double> order_key(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto found = entry.find("timelineOrder");
    if (found == entry.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

const std::string* turn_id(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return nullptr;
    auto found = entry.find("turnId");
    if (found == entry.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return nullptr;
    return &found->get_ref<const std::string&>();
}

}

std::expected<std::vector<std::string>, std::string> pack_local_transcript_chunks(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("Stored local transcript is not an object"));
    auto messages = value.find("messages");
    if (messages == value.end() || !messages->is_array())
        return std::unexpected(std::string("Stored local transcript has no messages array"));
    auto activities = value.find("activities");
    if (activities == value.end() || !activities->is_array())
        return std::unexpected(std::string("Stored local transcript has no activities array"));

    std::vector<PackedEntry> entries;
    entries.reserve(messages->size() + activities->size());
    auto add = [&](const nlohmann::json& list, const char* kind) -> std::expected<void, std::string> {
        for (const auto& entry : list) {
            // {"entry": ..., "kind": ...}: written by hand to avoid copying the entry.
            auto encoded = encode_compact(entry);
            if (!encoded)
                return std::unexpected(fmt::format("Could not encode local transcript entry: {}", encoded.error()));
            PackedEntry packed;
            packed.record = fmt::format("{{\"entry\":{},\"kind\":\"{}\"}}", *encoded, kind);
            packed.order = order_key(entry);
            packed.position = entries.size();
            packed.entry = &entry;
            entries.push_back(std::move(packed));
        }
        return {};
    };
    if (auto done = add(*messages, "message"); !done)
        return std::unexpected(done.error());
    if (auto done = add(*activities, "activity"); !done)
        return std::unexpected(done.error());

    std::stable_sort(entries.begin(), entries.end(), [](const PackedEntry& a, const PackedEntry& b) {
        if (a.order.has_value() != b.order.has_value())
            return a.order.has_value();
        if (a.order && *a.order < *b.order)
            return true;
        return false; // equal, unordered (NaN) or greater: keep the received order
    });

    // Turn groups, in the order of their first element.
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string_view, std::size_t> group_of_turn;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (const std::string* turn = turn_id(*entries[index].entry)) {
            auto [found, inserted] = group_of_turn.try_emplace(*turn, groups.size());
            if (inserted)
                groups.emplace_back();
            groups[found->second].push_back(index);
        } else {
            groups.push_back({ index });
        }
    }

    std::vector<std::string> chunks;
    std::vector<const std::string*> pending;
    std::size_t pending_length = 2; // as written, brackets included
    auto close_pending = [&] {
        std::string chunk;
        chunk.reserve(pending_length);
        chunk.push_back('[');
        for (std::size_t index = 0; index < pending.size(); ++index) {
            if (index > 0)
                chunk.push_back(',');
            chunk.append(pending[index]->data(), pending[index]->size());
        }
        chunk.push_back(']');
        chunks.push_back(std::move(chunk));
        pending.clear();
        pending_length = 2;
    };
    for (const auto& group : groups) {
        std::size_t size = group.size() - 1;
        for (std::size_t index : group)
            size += entries[index].record.size();
        if (!pending.empty() && pending_length + 1 + size > transcript_chunk_limit)
            close_pending();
        pending_length += size + (pending.empty() ? 0 : 1);
        for (std::size_t index : group)
            pending.push_back(&entries[index].record);
    }
    if (!pending.empty())
        close_pending();
    if (chunks.empty())
        chunks.emplace_back("[]");
    return chunks;
}

}
