/*
 * Drives EventHub and Channel without real pages: a test gives the hub a sink that stores what it
 * receives, registers listeners under window labels, emits, and checks the stored items as JSON.
 * One delivery is one window label with one item, and the item lists the listeners of that window,
 * so delivery counts are counts of windows. Assertions can read straight after an emit because the
 * sink has run by the time it returns.
 */
#include "ipc/event_hub.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;

struct Delivery {
    std::string label;
    json item;
};

// The sink captures this, so a recorder has to outlive its hub; the tests declare it first, which
// destroys it last.
struct Recorder {
    std::mutex mutex;
    std::vector<Delivery> deliveries;

    EventHub::Sink sink()
    {
        return [this](std::string label, std::string item) {
            // The ordering test calls the sink from four threads. Its assertions read deliveries
            // without the lock, which works only because the threads are joined by then.
            std::lock_guard lock(mutex);
            deliveries.push_back({ std::move(label), json::parse(item) });
        };
    }
};

TEST(EventHub, emit_reaches_every_listener_grouped_by_window)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    // listen returns the hub's own id, while the last argument is the handler number given by the
    // caller; a delivery carries both as a pair.
    auto a = hub.listen("main", "codex-event", {}, 11);
    auto b = hub.listen("main", "codex-event", {}, 12);
    auto c = hub.listen("settings", "codex-event", {}, 13);
    hub.listen("main", "other", {}, 14);
    hub.emit("codex-event", json { { "text", "</script><script>alert(1)</script>" } });
    ASSERT_EQ(recorder.deliveries.size(), 2u);
    EXPECT_EQ(recorder.deliveries[0].label, "main");
    EXPECT_EQ(recorder.deliveries[0].item["kind"], "event");
    EXPECT_EQ(recorder.deliveries[0].item["event"], "codex-event");
    EXPECT_EQ(recorder.deliveries[0].item["payload"]["text"], "</script><script>alert(1)</script>");
    // If a and b were 1 and 2, this would read [[1,11],[2,12]]: id first, handler second, in the
    // order of registration.
    EXPECT_EQ(recorder.deliveries[0].item["listeners"], json::parse(fmt::format("[[{},11],[{},12]]", a, b)));
    EXPECT_EQ(recorder.deliveries[1].label, "settings");
    EXPECT_EQ(recorder.deliveries[1].item["listeners"], json::parse(fmt::format("[[{},13]]", c)));
}

TEST(EventHub, a_payload_given_as_text_is_delivered_as_that_json)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    hub.listen("main", "claude-events", {}, 7);
    json payload = json::array({ { { "threadId", "t" }, { "message", { { "text", "</script>" } } } } });
    hub.emit("claude-events", payload);
    hub.emit_text("claude-events", payload.dump());
    // With no listener the text must not reach the sink, where json::parse would throw on it.
    hub.emit_text("nobody-listens", "not even JSON");
    ASSERT_EQ(recorder.deliveries.size(), 2u);
    EXPECT_EQ(recorder.deliveries[1].item, recorder.deliveries[0].item);
}

TEST(EventHub, emit_to_reaches_only_that_window_and_listeners_that_target_it)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    hub.listen("main", "tavrin://close-cancelled", {}, 1);
    hub.listen("main", "tavrin://close-cancelled", { EventTarget::Kind::Label, "main" }, 2);
    hub.listen("settings", "tavrin://close-cancelled", {}, 3);
    hub.emit_to("main", "tavrin://close-cancelled", nullptr);
    ASSERT_EQ(recorder.deliveries.size(), 1u);
    EXPECT_EQ(recorder.deliveries[0].label, "main");
    // Listener 1 has no target and listener 2 targets the label main; both belong to one delivery,
    // and listener 3 is left out with its window.
    EXPECT_EQ(recorder.deliveries[0].item["listeners"].size(), 2u);
}

TEST(EventHub, emit_to_answers_whether_a_page_of_that_label_listens)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    hub.listen("main", "transcription-live-event", {}, 1);
    hub.listen("other", "something-else", {}, 2);
    EXPECT_TRUE(hub.emit_to("main", "transcription-live-event", json { { "type", "transcript" } }));
    // A page that listens to other events still exists.
    EXPECT_TRUE(hub.emit_to("other", "transcription-live-event", nullptr));
    EXPECT_FALSE(hub.emit_to("gone", "transcription-live-event", nullptr));
    hub.forget_window("main");
    EXPECT_FALSE(hub.emit_to("main", "transcription-live-event", nullptr));
    // Only the first call delivered: the second found a window but no listener for the event, and
    // the other two found no window.
    EXPECT_EQ(recorder.deliveries.size(), 1u);
}

TEST(EventHub, unlisten_and_forget_window_stop_deliveries)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    auto id = hub.listen("main", "e", {}, 1);
    hub.listen("other", "e", {}, 2);
    EXPECT_TRUE(hub.has_listener("main", "e"));
    hub.unlisten("main", "e", id + 100);
    hub.unlisten("main", "e", id);
    EXPECT_FALSE(hub.has_listener("main", "e"));
    hub.forget_window("other");
    hub.emit("e", 1);
    EXPECT_TRUE(recorder.deliveries.empty());
}

TEST(EventHub, emissions_from_one_thread_keep_their_order)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    hub.listen("main", "e", {}, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&hub, t] {
            for (int i = 0; i < 500; ++i)
                hub.emit("e", json { { "thread", t }, { "index", i } });
        });
    }
    for (auto& thread : threads)
        thread.join();
    // next[t] is the index expected next from thread t. Threads may interleave: (0,0), (1,0),
    // (0,1) passes, but (0,1) before (0,0) fails because next[0] is still 0.
    std::vector<int> next(4, 0);
    ASSERT_EQ(recorder.deliveries.size(), 2000u);
    for (const auto& delivery : recorder.deliveries) {
        int t = delivery.item["payload"]["thread"];
        EXPECT_EQ(delivery.item["payload"]["index"], next[t]++);
    }
}

TEST(EventHub, a_producer_waits_while_the_pages_hold_more_than_the_limit_and_goes_on_as_they_take_it_in)
{
    std::mutex mutex;
    std::vector<std::function<void()>> pending;
    // This form of sink also gets a callback to call once the page has taken the item. Keeping it
    // uncalled keeps the item in the backlog, against the limit of 100.
    EventHub hub([&](std::string, std::string, std::function<void()> taken) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(taken));
    },
        100);
    hub.listen("main", "e", {}, 1);
    hub.emit_text("nobody-listens", std::string(500, 'x'));
    EXPECT_EQ(hub.backlog(), 0u);
    // The quotes make the text valid JSON of 202 characters, which alone puts the backlog past the
    // limit.
    hub.emit_text("e", "\"" + std::string(200, 'x') + "\"");
    std::size_t held = hub.backlog();
    EXPECT_GT(held, 200u);

    std::atomic<bool> went_on { false };
    // The coroutine takes what it uses as parameters: a lambda's captures end with the lambda,
    // before the coroutine resumes.
    auto wait_then_mark = [](EventHub& waiting_hub, std::atomic<bool>& mark) -> boost::asio::awaitable<void> {
        co_await waiting_hub.wait_for_pages();
        mark = true;
    };
    auto waited = boost::asio::co_spawn(AsyncRuntime::shared().executor(), wait_then_mark(hub, went_on), boost::asio::use_future);
    // Nothing the page did can let the producer go on yet.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(went_on);
    std::function<void()> taken;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(pending.size(), 1u);
        taken = std::move(pending.front());
    }
    taken();
    waited.get();
    EXPECT_TRUE(went_on);
    EXPECT_EQ(hub.backlog(), 0u);

    // A hub that goes away lets its waiting producers go on.
    auto gone = std::make_unique<EventHub>([](std::string, std::string, std::function<void()>) {}, 0);
    gone->listen("main", "e", {}, 1);
    // The sink drops the callback uncalled and the limit is 0, so this single item holds the
    // producer until the hub is destroyed.
    gone->emit("e", 1);
    auto released = boost::asio::co_spawn(AsyncRuntime::shared().executor(), gone->wait_for_pages(), boost::asio::use_future);
    EXPECT_EQ(released.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gone.reset();
    released.get();
}

TEST(Channel, reads_only_exact_channel_arguments)
{
    EXPECT_EQ(Channel::from_argument("__CHANNEL__:42", "main")->id(), 42u);
    // Refused in turn: no digits, a trailing letter, a sign, another prefix, two values that are
    // not text, and digits too large for 32 bits.
    for (const json& value : { json("__CHANNEL__:"), json("__CHANNEL__:4x"), json("__CHANNEL__:-1"), json("channel:4"),
             json(42), json(nullptr), json("__CHANNEL__:99999999999") })
        EXPECT_FALSE(Channel::from_argument(value, "main")) << value.dump();
}

TEST(Channel, messages_carry_indexes_from_zero_and_the_end_the_next_one)
{
    Recorder recorder;
    EventHub hub(recorder.sink());
    // Channel finds its hub through this global pointer, so it is set before the first send and
    // cleared while the local hub still exists.
    set_event_hub(&hub);
    auto channel = Channel::from_argument("__CHANNEL__:7", "main");
    channel->send("a");
    channel->send(json { { "b", 1 } });
    channel->close();
    set_event_hub(nullptr);
    ASSERT_EQ(recorder.deliveries.size(), 3u);
    EXPECT_EQ(recorder.deliveries[0].item, json::parse(R"({"kind":"callback","id":7,"data":{"index":0,"message":"a"}})"));
    EXPECT_EQ(recorder.deliveries[1].item["data"]["index"], 1);
    // The end uses up an index as well: the messages took 0 and 1, so it carries 2, the number of
    // messages sent before it.
    EXPECT_EQ(recorder.deliveries[2].item["data"], json::parse(R"({"index":2,"end":true})"));
}

}
}
