#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

/// Which emissions a page listener receives.
struct EventTarget {
    enum class Kind {
        /// Every emission.
        Any,
        /// Emissions to all, and those sent to this label.
        Label,
    };
    Kind kind = Kind::Any;
    std::string label;
};

/// The event listeners of the pages and the delivery of emitted events to them. Events
/// reach each page in the order they were emitted; payloads travel as JSON data. The hub
/// counts what it handed to the pages until they took it in, so that a fast producer can
/// wait for them instead of piling up deliveries in the core and the web process.
class EventHub {
public:
    /// Hands one delivery (JSON text) to the page of a window label.
    using Sink = std::function<void(std::string label, std::string item)>;
    /// The same with a completion that the sink runs (once, from any thread) when the page
    /// has taken the delivery in, or when it never will (no such window, page gone).
    using PacedSink = std::function<void(std::string label, std::string item, std::function<void()> taken)>;

    /// How many bytes of deliveries the pages may have outstanding before producers wait.
    static constexpr std::size_t default_backlog_limit = 128u << 10;

    /// Every delivery counts as taken in at once.
    explicit EventHub(Sink sink);
    EventHub(PacedSink sink, std::size_t backlog_limit);
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    /// Registers a page listener; answers its event id.
    std::uint32_t listen(std::string window_label, std::string event, EventTarget target, std::uint32_t handler);
    void unlisten(std::string_view window_label, std::string_view event, std::uint32_t event_id);
    /// Drops every listener of a window (its page went away).
    void forget_window(std::string_view window_label);
    bool has_listener(std::string_view window_label, std::string_view event) const;

    /// To every listener of the event.
    void emit(std::string_view event, const nlohmann::json& payload);
    /// To every listener of the event, with a payload that is already compact JSON text
    /// (the caller vouches for it), so a busy reader need not build a tree only to have it
    /// written out again.
    void emit_text(std::string_view event, std::string_view payload_text);
    /// To the listeners in the window with this label (and those that target it). False when
    /// no page of that label listens to anything (the window is gone).
    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

    /// `emit_to` with a payload that is already compact JSON text (its members keep their order).
    bool emit_text_to(std::string_view label, std::string_view event, std::string_view payload_text);

    /// Sends one delivery to a page directly (channel messages); ordered with events.
    void deliver(std::string label, std::string item);

    /// Bytes handed to the pages that they have not taken in yet.
    std::size_t backlog() const;
    /// Completes once the backlog is at or under the limit: at once while the pages keep up.
    boost::asio::awaitable<void> wait_for_pages();

private:
    struct Backlog;

    struct Listener {
        std::string window_label;
        std::string event;
        EventTarget target;
        std::uint32_t id;
        std::uint32_t handler;
    };

    void dispatch(std::optional<std::string_view> to_label, std::string_view event, const nlohmann::json& payload);
    /// `payload_text` is asked for once, only when somebody listens.
    void dispatch_text(std::optional<std::string_view> to_label, std::string_view event,
        const std::function<std::string()>& payload_text);

    /// Hands an item to the sink, counted until it is taken in. Called under `m_mutex`.
    void hand_over(std::string label, std::string item);

    PacedSink m_sink;
    /// Shared with the completions, which may run after the hub is gone.
    std::shared_ptr<Backlog> m_backlog;
    mutable std::mutex m_mutex;
    std::vector<Listener> m_listeners;
    std::uint32_t m_next_id = 1;
};

/// The process's event hub, created by the shell assembly.
EventHub* event_hub();
void set_event_hub(EventHub* hub);

/// Emits an event to every page listener; does nothing before the shell exists.
void emit_event(std::string_view event, const nlohmann::json& payload);
/// Emits an event whose payload is compact JSON text to every page listener.
void emit_event_text(std::string_view event, std::string_view payload_text);
/// Emits an event to the page of one window; false when no such page listens (or before the
/// shell exists).
bool emit_event_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
/// Emits an event whose payload is compact JSON text to the page of one window; false as `emit_event_to`.
bool emit_event_text_to(std::string_view label, std::string_view event, std::string_view payload_text);
/// Waits while the pages are behind with what was emitted to them; at once before the
/// shell exists.
boost::asio::awaitable<void> wait_for_pages();

/// A channel the page passed in a command's arguments ("__CHANNEL__:<id>"): messages
/// carry an index from 0, and the page delivers them in index order.
class Channel {
public:
    Channel(std::string window_label, std::uint32_t id);

    /// Reads a channel argument; nothing when the value is not one.
    static std::optional<Channel> from_argument(const nlohmann::json& value, std::string window_label);

    std::uint32_t id() const { return m_id; }
    void send(const nlohmann::json& message);
    /// Ends the channel after the messages sent so far.
    void close();

private:
    std::string m_window_label;
    std::uint32_t m_id;
    std::shared_ptr<std::uint64_t> m_next_index;
    std::shared_ptr<std::mutex> m_mutex;
};

}
