/*
 * Builds the dictation's text from reports that can arrive out of order. update collects text per
 * item, while commit records which item each one follows; ordered_items turns those links into a
 * chain. combined then joins the texts for display, chain first, and complete tells when the chain
 * and the finished texts match the number of commits. A failing call returns a message for the
 * user and leaves earlier text stored.
 */
#include "transcription/live_transcript.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::live_transcription {

namespace {

constexpr std::size_t most_items = 1'024;
constexpr std::size_t most_item_bytes = 256;
constexpr std::size_t most_characters = 100'000;

constexpr const char* too_many_segments = "Live dictation returned too many transcript segments.";
constexpr const char* too_much_text = "Live dictation returned too much text. Text already received has been kept.";
constexpr const char* invalid_order
    = "Live dictation returned an invalid transcript order. Text already received has been kept.";
constexpr const char* lost_connection = "Live dictation lost its connection. Text already received has been kept; "
                                        "start dictation again to continue.";

}

bool Transcript::is_committed(std::string_view item) const
{
    return m_previous.find(item) != m_previous.end();
}

std::expected<void, std::string> Transcript::update(std::string_view item, std::string_view text, bool replace)
{
    auto found = m_segments.find(item);
    if (found == m_segments.end()) {
        if (item.size() > most_item_bytes || m_order.size() >= most_items)
            return std::unexpected(too_many_segments);
        m_order.emplace_back(item);
        found = m_segments.emplace(std::string(item), Segment {}).first;
    }
    auto& segment = found->second;
    // A completed text replaces the collected deltas and locks the item against later ones: after
    // "hel" and a completed "hello", another delta "lo" is ignored. A second completed text still
    // replaces the first.
    if (replace) {
        segment.text = std::string(text);
        segment.completed = true;
    } else if (!segment.completed) {
        segment.text += text;
    }
    // Starts with the single spaces that combined puts between segments: texts of 3 and 4
    // characters count as 1 + 7 = 8. The new text is already stored when the limit is exceeded, so
    // the error does not undo it.
    std::size_t characters = m_segments.size() - 1;
    for (const auto& [id, each] : m_segments)
        characters += utf8::count_characters(each.text);
    if (characters > most_characters)
        return std::unexpected(too_much_text);
    return {};
}

std::expected<void, std::string> Transcript::commit(std::string_view item, std::optional<std::string_view> previous)
{
    if (item.empty() || item.size() > most_item_bytes
        || (previous && (previous->empty() || previous->size() > most_item_bytes || *previous == item)))
        return std::unexpected(lost_connection);
    // A repeated acknowledgement with the same predecessor succeeds without any change; one with a
    // different predecessor fails.
    if (auto known = m_previous.find(item); known != m_previous.end()) {
        bool same = known->second.has_value() == previous.has_value() && (!previous || *known->second == *previous);
        if (same)
            return {};
        return std::unexpected(lost_connection);
    }
    if (m_committed.size() >= most_items)
        return std::unexpected(invalid_order);
    // Two items cannot follow the same one, and only one can have no predecessor, so the links
    // never branch.
    for (const auto& [id, before] : m_previous) {
        bool same = before.has_value() == previous.has_value() && (!previous || *before == *previous);
        if (same)
            return std::unexpected(invalid_order);
    }
    // Walks back through the known links to refuse a loop: with B stored as following A,
    // committing A after B steps from B to A and fails. The predecessor itself need not be
    // committed yet.
    if (previous) {
        std::string_view at = *previous;
        for (std::size_t steps = 0; steps <= m_committed.size(); ++steps) {
            if (at == item)
                return std::unexpected(lost_connection);
            auto link = m_previous.find(at);
            if (link == m_previous.end() || !link->second)
                break;
            at = *link->second;
        }
    }
    m_previous.emplace(std::string(item), previous ? std::optional<std::string>(*previous) : std::nullopt);
    m_committed.emplace_back(item);
    return {};
}

std::vector<std::string> Transcript::ordered_items() const
{
    std::vector<std::string> chain;
    const std::string* head = nullptr;
    // The chain starts at the earliest acknowledged item whose predecessor is absent or not
    // committed. A second such item means there is a gap, and its part is left out of this chain.
    for (const auto& id : m_committed) {
        const auto& before = m_previous.find(id)->second;
        if (!before || !is_committed(*before)) {
            head = &id;
            break;
        }
    }
    if (head == nullptr)
        return chain;
    chain.push_back(*head);
    for (;;) {
        const std::string* next = nullptr;
        for (const auto& id : m_committed) {
            const auto& before = m_previous.find(id)->second;
            if (before && *before == chain.back()) {
                next = &id;
                break;
            }
        }
        if (next == nullptr || chain.size() > m_committed.size())
            break;
        chain.push_back(*next);
    }
    return chain;
}

std::pair<std::string, bool> Transcript::combined() const
{
    auto walk = ordered_items();
    // Items outside the chain follow in the order their first text arrived, so speech not yet
    // committed still shows.
    for (const auto& id : m_order) {
        if (std::find(walk.begin(), walk.end(), id) == walk.end())
            walk.push_back(id);
    }
    std::string text;
    bool provisional = false;
    for (const auto& id : walk) {
        auto found = m_segments.find(id);
        if (found == m_segments.end())
            continue;
        auto piece = utf8::trim_white_space(found->second.text);
        if (!piece.empty()) {
            if (!text.empty())
                text.push_back(' ');
            text += piece;
        }
        // A blank segment counts here too, though it adds no text.
        if (!found->second.completed || !is_committed(id))
            provisional = true;
    }
    return { std::move(text), provisional };
}

bool Transcript::complete(std::uint64_t commits) const
{
    auto chain = ordered_items();
    // All three counts must agree: a gap shortens the chain, and text for an uncommitted item
    // raises the segment count.
    if (chain.size() != commits || m_committed.size() != commits || m_segments.size() != commits)
        return false;
    return std::all_of(chain.begin(), chain.end(), [&](const std::string& id) {
        auto found = m_segments.find(id);
        return found != m_segments.end() && found->second.completed;
    });
}

nlohmann::ordered_json to_json(const LiveEvent& event)
{
    nlohmann::ordered_json payload;
    if (event.kind == LiveEvent::Kind::transcript) {
        payload["type"] = "transcript";
        payload["id"] = event.id;
        payload["text"] = event.text;
        payload["provisional"] = event.provisional;
    } else {
        payload["type"] = "error";
        payload["id"] = event.id;
        payload["message"] = event.message;
    }
    return payload;
}

}
