/*
 * Turns a transcript's JSON value into chunk texts for storage and maps transcripts to and from
 * their older per-thread keys. plan_local_transcript_chunks encodes each message and activity into
 * a record, sorts the records, gathers those of one turn and fills chunks up to a size limit. The
 * resulting PackedTranscriptChunks keeps records, chunk ends and text lengths side by side, so a
 * chunk's text can be built or compared on demand. pack_local_transcript_chunks runs the same plan
 * and builds all the texts.
 */
#include "persistence/transcript_model.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "persistence/json_text.hpp"

namespace tavrin_vazi_lib::persistence {

nlohmann::json to_json(const LocalTranscriptWriteState& state)
{
    // Each inner pair starts with a string, so the JSON library builds an object from the list and
    // not an array of arrays.
    return { { "generation", state.generation }, { "headSeq", state.head_seq }, { "tailSeq", state.tail_seq } };
}

std::expected<std::string, std::string> local_transcript_legacy_key(std::string_view provider, std::string_view thread_id)
{
    // Checked before the provider, so a blank thread id is the error reported when both arguments
    // are wrong.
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
    // Both prefixes are 18 bytes long, so one size check serves both and also turns away a key
    // that has nothing after its prefix. A prefix of another length would need a check of its own.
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
    const nlohmann::json* entry = nullptr;
};

std::optional<double> order_key(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto found = entry.find("timelineOrder");
    if (found == entry.end() || !found->is_number())
        return std::nullopt;
    // Integers beyond 2^53 can round to the same double; such entries then tie and keep their
    // received order.
    return found->get<double>();
}

const std::string* turn_id(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return nullptr;
    auto found = entry.find("turnId");
    // An empty turn id counts as none, so such entries are not lumped together into one turn.
    if (found == entry.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return nullptr;
    return &found->get_ref<const std::string&>();
}

}

std::string PackedTranscriptChunks::text(std::size_t chunk) const
{
    std::string out;
    out.reserve(m_lengths[chunk]);
    out.push_back('[');
    for (std::size_t index = first(chunk); index < m_ends[chunk]; ++index) {
        if (index > first(chunk))
            out.push_back(',');
        out.append(m_records[index]);
    }
    out.push_back(']');
    return out;
}

bool PackedTranscriptChunks::text_equals(std::size_t chunk, std::string_view text) const
{
    // A chunk's length is at least 2, so equal sizes also mean that front and back exist. They
    // keep the reads in the loop within the text too.
    if (text.size() != m_lengths[chunk] || text.front() != '[' || text.back() != ']')
        return false;
    std::size_t at = 1;
    for (std::size_t index = first(chunk); index < m_ends[chunk]; ++index) {
        if (index > first(chunk) && text[at++] != ',')
            return false;
        if (text.compare(at, m_records[index].size(), m_records[index]) != 0)
            return false;
        at += m_records[index].size();
    }
    // Nothing is left to compare: the sizes agree, so the last record ends just before the closing
    // bracket.
    return true;
}

std::vector<std::string> PackedTranscriptChunks::texts(std::size_t from) const
{
    std::vector<std::string> out;
    // The min keeps the subtraction from wrapping when `from` lies past the last chunk; the answer
    // is then empty.
    out.reserve(size() - std::min(from, size()));
    for (std::size_t chunk = from; chunk < size(); ++chunk)
        out.push_back(text(chunk));
    return out;
}

std::expected<PackedTranscriptChunks, std::string> plan_local_transcript_chunks(const nlohmann::json& value)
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
    auto add = [&](const nlohmann::json& list, std::string_view kind) -> std::expected<void, std::string> {
        for (const auto& entry : list) {
            // {"entry": ..., "kind": ...}: the entry is encoded straight into its record.
            PackedEntry packed;
            packed.record.append("{\"entry\":");
            if (auto encoded = append_compact(packed.record, entry); !encoded)
                return std::unexpected(fmt::format("Could not encode local transcript entry: {}", encoded.error()));
            packed.record.append(",\"kind\":\"").append(kind).append("\"}");
            packed.order = order_key(entry);
            // Points into `value`, which outlives the entries; turn_id reads it after the sort.
            packed.entry = &entry;
            entries.push_back(std::move(packed));
        }
        return {};
    };
    // Messages go in before activities, so on equal order the stable sort leaves a message ahead
    // of an activity.
    if (auto done = add(*messages, "message"); !done)
        return std::unexpected(done.error());
    if (auto done = add(*activities, "activity"); !done)
        return std::unexpected(done.error());

    // Entries with an order come first, ascending, and those without follow: orders 5, none, 2
    // become 2, 5, none.
    std::stable_sort(entries.begin(), entries.end(), [](const PackedEntry& a, const PackedEntry& b) {
        if (a.order.has_value() != b.order.has_value())
            return a.order.has_value();
        if (a.order && *a.order < *b.order)
            return true;
        return false; // equal, unordered (NaN) or greater: keep the received order
    });

    // Turn groups, in the order of their first element: each entry's group number, then the
    // entries laid out group after group (a stable counting sort, so each group keeps the
    // sorted order).
    std::vector<std::size_t> group_of(entries.size());
    std::vector<std::size_t> group_start; // one per group, then the end
    std::unordered_map<std::string_view, std::size_t> group_of_turn;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        // The next unused group number. An entry without a turn id keeps it and so forms a group
        // alone; a known turn replaces it with its earlier number.
        std::size_t group = group_start.size();
        if (const std::string* turn = turn_id(*entries[index].entry)) {
            auto [found, inserted] = group_of_turn.try_emplace(*turn, group);
            group = found->second;
        }
        if (group == group_start.size())
            group_start.push_back(0);
        ++group_start[group];
        group_of[index] = group;
    }
    std::size_t next = 0;
    // Turns the counts into start positions. Turns a, none, b, a give groups 0, 1, 2, 0 and counts
    // 2, 1, 1, hence starts 0, 2, 3 and end 4; the entries are then laid out as 0, 3, 1, 2.
    for (auto& start : group_start)
        next += std::exchange(start, next);
    group_start.push_back(next);
    std::vector<std::size_t> laid_out(entries.size());
    {
        std::vector<std::size_t> fill(group_start.begin(), group_start.end() - 1);
        for (std::size_t index = 0; index < entries.size(); ++index)
            laid_out[fill[group_of[index]]++] = index;
    }

    // Chunks are filled group by group; a group that does not fit the open chunk starts the
    // next one (a group larger than the limit makes a chunk of its own).
    PackedTranscriptChunks packed;
    packed.m_records.reserve(entries.size());
    std::size_t open_length = 2; // as written, brackets included
    bool open_empty = true;
    auto close_open = [&] {
        packed.m_ends.push_back(packed.m_records.size());
        packed.m_lengths.push_back(open_length);
        open_length = 2;
        open_empty = true;
    };
    for (std::size_t group = 0; group + 1 < group_start.size(); ++group) {
        std::span<const std::size_t> members(laid_out.data() + group_start[group], group_start[group + 1] - group_start[group]);
        // The commas between the members. A group has at least one member, so this cannot wrap.
        std::size_t size = members.size() - 1;
        for (std::size_t index : members)
            size += entries[index].record.size();
        // The extra 1 is the comma before the group. With 32,700 bytes open, a group of 67 still
        // fits at exactly 32,768, while one of 68 starts a new chunk.
        if (!open_empty && open_length + 1 + size > transcript_chunk_limit)
            close_open();
        open_length += size + (open_empty ? 0 : 1);
        open_empty = false;
        for (std::size_t index : members)
            packed.m_records.push_back(std::move(entries[index].record));
    }
    // Closes the last chunk, and for a transcript without entries makes the single chunk "[]".
    if (!open_empty || packed.m_ends.empty())
        close_open();
    return packed;
}

std::expected<std::vector<std::string>, std::string> pack_local_transcript_chunks(const nlohmann::json& value)
{
    auto packed = plan_local_transcript_chunks(value);
    if (!packed)
        return std::unexpected(packed.error());
    return packed->texts();
}

}
