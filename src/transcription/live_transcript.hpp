#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The text of one live dictation, assembled from the service's per-item reports and put in
// spoken order by the acknowledgements of committed audio.

namespace tavrin_vazi_lib::live_transcription {

class Transcript {
public:
    /// A delta (`replace` false) or a completed transcript (`replace` true) of one item.
    std::expected<void, std::string> update(std::string_view item, std::string_view text, bool replace);
    /// An acknowledged commit: the item and the one spoken before it.
    std::expected<void, std::string> commit(std::string_view item, std::optional<std::string_view> previous);
    /// The text to show and whether any of it may still change.
    std::pair<std::string, bool> combined() const;
    /// Whether every one of `commits` commits has its completed text, and nothing else is pending.
    bool complete(std::uint64_t commits) const;
    /// The committed items in spoken order.
    std::vector<std::string> ordered_items() const;

    std::size_t committed_count() const { return m_committed.size(); }

private:
    struct Segment {
        std::string text;
        bool completed = false;
    };
    bool is_committed(std::string_view item) const;

    std::vector<std::string> m_order;
    std::vector<std::string> m_committed;
    std::map<std::string, Segment, std::less<>> m_segments;
    std::map<std::string, std::optional<std::string>, std::less<>> m_previous;
};

/// What a live session tells its page.
struct LiveEvent {
    enum class Kind {
        transcript,
        error,
    };
    Kind kind = Kind::transcript;
    std::string id;
    std::string text;
    bool provisional = false;
    std::string message;

    static LiveEvent transcript_of(std::string id, std::pair<std::string, bool> combined)
    {
        return { Kind::transcript, std::move(id), std::move(combined.first), combined.second, {} };
    }
    static LiveEvent error_of(std::string id, std::string message)
    {
        return { Kind::error, std::move(id), {}, false, std::move(message) };
    }
};

nlohmann::ordered_json to_json(const LiveEvent& event);

inline constexpr const char* live_event_name = "transcription-live-event";

}
