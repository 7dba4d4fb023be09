/*
 * Carries events and channel messages to the pages as JSON text. Emissions pass through
 * dispatch_text, which picks the matching listeners and builds one item per window; channel
 * messages come in through deliver. Both end in hand_over, which counts the item's bytes in the
 * backlog and calls the sink, all under m_mutex, so items leave in one common order. When an item
 * is reported as taken, the count drops and producers suspended in wait_for_pages can wake. The
 * free functions reach the hub through a global pointer and do nothing while it is null.
 */
#include "ipc/event_hub.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Not owned: a hub must stay alive while it is set here, since the functions below use the pointer
// after loading it.
std::atomic<EventHub*> g_hub { nullptr };

std::string dump(const json& value)
{
    return compact_json(value);
}

}

/// The bytes handed over and not yet taken in, and the producers waiting for them to shrink.
struct EventHub::Backlog {
    // A concurrent channel: the pages' completions arrive on the window's thread.
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::mutex mutex;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    std::vector<std::shared_ptr<Signal>> waiters;

    void add(std::size_t size)
    {
        std::lock_guard lock(mutex);
        bytes += size;
    }

    /// `size` taken in; nothing means all of it (nobody will take anything in any more).
    void take(std::optional<std::size_t> size)
    {
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lock(mutex);
            // Clamped at zero, so an item reported after the destructor emptied the count cannot
            // wrap it around. With a limit of 100, a count of 150 and 60 taken, 90 remain and the
            // waiting producers wake.
            bytes -= std::min(bytes, size.value_or(bytes));
            if (bytes <= limit)
                woken.swap(waiters);
        }
        for (auto& waiter : woken)
            waiter->try_send(boost::system::error_code {});
    }
};

// A plain sink gives no notice of progress, so each item counts as taken as soon as the sink
// returns.
EventHub::EventHub(Sink sink)
    : EventHub(
          [sink = std::move(sink)](std::string label, std::string item, std::function<void()> taken) {
              sink(std::move(label), std::move(item));
              taken();
          },
          default_backlog_limit)
{
}

EventHub::EventHub(PacedSink sink, std::size_t backlog_limit)
    : m_sink(std::move(sink))
    , m_backlog(std::make_shared<Backlog>())
{
    m_backlog->limit = backlog_limit;
}

EventHub::~EventHub()
{
    // Let every waiting producer go on.
    m_backlog->take(std::nullopt);
}

std::uint32_t EventHub::listen(std::string window_label, std::string event, EventTarget target, std::uint32_t handler)
{
    std::lock_guard lock(m_mutex);
    std::uint32_t id = m_next_id++;
    m_listeners.push_back(Listener { std::move(window_label), std::move(event), std::move(target), id, handler });
    return id;
}

void EventHub::unlisten(std::string_view window_label, std::string_view event, std::uint32_t event_id)
{
    std::lock_guard lock(m_mutex);
    // All three must match: an id given with another event or window label removes nothing.
    std::erase_if(m_listeners, [&](const Listener& listener) {
        return listener.id == event_id && listener.event == event && listener.window_label == window_label;
    });
}

void EventHub::forget_window(std::string_view window_label)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](const Listener& listener) { return listener.window_label == window_label; });
}

bool EventHub::has_listener(std::string_view window_label, std::string_view event) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const Listener& listener) {
        return listener.window_label == window_label && listener.event == event;
    });
}

void EventHub::emit(std::string_view event, const json& payload)
{
    dispatch(std::nullopt, event, payload);
}

bool EventHub::emit_to(std::string_view label, std::string_view event, const json& payload)
{
    // Tells whether the label's window has a listener for any event, so true does not mean that
    // this one was delivered. The lock ends with the block because dispatch takes m_mutex again.
    bool window_listens = false;
    {
        std::lock_guard lock(m_mutex);
        window_listens = std::any_of(m_listeners.begin(), m_listeners.end(),
            [&](const Listener& listener) { return listener.window_label == label; });
    }
    dispatch(label, event, payload);
    return window_listens;
}

bool EventHub::emit_text_to(std::string_view label, std::string_view event, std::string_view payload_text)
{
    bool window_listens = false;
    {
        std::lock_guard lock(m_mutex);
        window_listens = std::any_of(m_listeners.begin(), m_listeners.end(),
            [&](const Listener& listener) { return listener.window_label == label; });
    }
    // The text goes into the item as it is, so it has to be valid JSON already.
    dispatch_text(label, event, [&] { return std::string(payload_text); });
    return window_listens;
}

void EventHub::emit_text(std::string_view event, std::string_view payload_text)
{
    dispatch_text(std::nullopt, event, [&] { return std::string(payload_text); });
}

void EventHub::dispatch(std::optional<std::string_view> to_label, std::string_view event, const json& payload)
{
    dispatch_text(to_label, event, [&] { return dump(payload); });
}

void EventHub::dispatch_text(
    std::optional<std::string_view> to_label, std::string_view event, const std::function<std::string()>& payload_text)
{
    // The lock is held while the deliveries are queued, so two emissions reach every page
    // in the order they were made, whichever threads made them.
    std::lock_guard lock(m_mutex);
    // Window label to the [id, handler] pairs of its matching listeners, so a window gets one item
    // however many of its listeners match.
    std::map<std::string, json> per_window;
    for (const auto& listener : m_listeners) {
        if (listener.event != event)
            continue;
        if (to_label) {
            bool in_window = listener.window_label == *to_label;
            // Passes a listener that targets the label, whatever window it sits in, or one in that
            // window with target Any. For an event sent to "b", a listener of window "a" on label
            // "b" is reached through the item for "a".
            bool targets_label = listener.target.kind == EventTarget::Kind::Label && listener.target.label == *to_label;
            if (!targets_label && !(in_window && listener.target.kind == EventTarget::Kind::Any))
                continue;
        } else if (listener.target.kind == EventTarget::Kind::Label && listener.target.label != listener.window_label) {
            // A listener on another window's label hears only what is sent to that label.
            continue;
        }
        auto& listeners = per_window[listener.window_label];
        if (listeners.is_null())
            listeners = json::array();
        listeners.push_back(json::array({ listener.id, listener.handler }));
    }
    if (per_window.empty())
        return;
    // Rendered after the early return and once for all windows, so an event without listeners
    // costs no serialisation.
    std::string payload = payload_text();
    std::string event_text = dump(json(std::string(event)));
    for (auto& [label, listeners] : per_window) {
        // One buffer of the item's size, not a copy of the payload per piece added.
        constexpr std::string_view head = R"({"kind":"event","event":)";
        constexpr std::string_view middle = R"(,"payload":)";
        constexpr std::string_view tail = R"(,"listeners":)";
        std::string listeners_text = dump(listeners);
        std::string item;
        item.reserve(head.size() + event_text.size() + middle.size() + payload.size() + tail.size()
            + listeners_text.size() + 1);
        // A finished item reads like {"kind":"event","event":"x","payload":1,"listeners":[[3,7]]}.
        item.append(head).append(event_text).append(middle).append(payload).append(tail).append(listeners_text);
        item.push_back('}');
        hand_over(label, std::move(item));
    }
}

void EventHub::deliver(std::string label, std::string item)
{
    std::lock_guard lock(m_mutex);
    hand_over(std::move(label), std::move(item));
}

// Expects the caller to hold m_mutex, which keeps the sink calls in order.
void EventHub::hand_over(std::string label, std::string item)
{
    std::size_t size = item.size();
    // Counted before the sink runs, because the sink may report the item at once; subtracting
    // first could leave its bytes counted for good. The callback holds the backlog and not the
    // hub, so it may run after the hub is gone.
    m_backlog->add(size);
    m_sink(std::move(label), std::move(item), [backlog = m_backlog, size] { backlog->take(size); });
}

std::size_t EventHub::backlog() const
{
    std::lock_guard lock(m_backlog->mutex);
    return m_backlog->bytes;
}

asio::awaitable<void> EventHub::wait_for_pages()
{
    // A copy of the pointer, so that the backlog survives a hub destroyed during the wait.
    auto backlog = m_backlog;
    auto executor = co_await asio::this_coro::executor;
    // Checks again after each wake, since other producers may have filled the backlog meanwhile.
    for (;;) {
        std::shared_ptr<Backlog::Signal> signal;
        {
            std::lock_guard lock(backlog->mutex);
            if (backlog->bytes <= backlog->limit)
                co_return;
            // Capacity one keeps a signal sent between the unlock and async_receive, so the wake
            // is not lost.
            signal = std::make_shared<Backlog::Signal>(executor, 1);
            backlog->waiters.push_back(signal);
        }
        boost::system::error_code ignored;
        co_await signal->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

EventHub* event_hub()
{
    return g_hub.load();
}

void set_event_hub(EventHub* hub)
{
    g_hub.store(hub);
}

void emit_event(std::string_view event, const json& payload)
{
    if (auto* hub = event_hub())
        hub->emit(event, payload);
}

void emit_event_text(std::string_view event, std::string_view payload_text)
{
    if (auto* hub = event_hub())
        hub->emit_text(event, payload_text);
}

bool emit_event_to(std::string_view label, std::string_view event, const json& payload)
{
    if (auto* hub = event_hub())
        return hub->emit_to(label, event, payload);
    return false;
}

bool emit_event_text_to(std::string_view label, std::string_view event, std::string_view payload_text)
{
    if (auto* hub = event_hub())
        return hub->emit_text_to(label, event, payload_text);
    return false;
}

asio::awaitable<void> wait_for_pages()
{
    if (auto* hub = event_hub())
        co_await hub->wait_for_pages();
}

// The index and its mutex sit behind shared pointers, so copies of a channel continue one numbered
// sequence.
Channel::Channel(std::string window_label, std::uint32_t id)
    : m_window_label(std::move(window_label))
    , m_id(id)
    , m_next_index(std::make_shared<std::uint64_t>(0))
    , m_mutex(std::make_shared<std::mutex>())
{
}

std::optional<Channel> Channel::from_argument(const json& value, std::string window_label)
{
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (!std::string_view(text).starts_with(prefix))
        return std::nullopt;
    std::uint32_t id = 0;
    const char* begin = text.data() + prefix.size();
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(begin, end, id);
    // The digits must fill the rest of the text and fit 32 bits: "__CHANNEL__:7" gives 7, while an
    // empty id, "7x", "-1" and "4294967296" are refused.
    if (error != std::errc {} || at != end || begin == end)
        return std::nullopt;
    return Channel(std::move(window_label), id);
}

void Channel::send(const json& message)
{
    auto* hub = event_hub();
    if (!hub)
        return;
    // Held until the item is delivered, so that messages are queued in index order. With no hub
    // the method has already returned and no index is used up.
    std::lock_guard lock(*m_mutex);
    json data { { "index", (*m_next_index)++ }, { "message", message } };
    hub->deliver(m_window_label, dump(json { { "kind", "callback" }, { "id", m_id }, { "data", data } }));
}

void Channel::close()
{
    auto* hub = event_hub();
    if (!hub)
        return;
    std::lock_guard lock(*m_mutex);
    // The end carries the next free index without advancing it: after messages 0, 1 and 2 it is 3,
    // the number of messages sent.
    json data { { "index", *m_next_index }, { "end", true } };
    hub->deliver(m_window_label, dump(json { { "kind", "callback" }, { "id", m_id }, { "data", data } }));
}

}
