// The core's part of a child agent's spawn: `spawn_tavrin_agent` taking its slot under the
// thread's lock, the relay to a page that claims the spawn for its child at once and answers,
// and the settlement of the slot; beside a relayed call of another tool that the same page
// answers at once (the relay alone).
// Usage: spawn_bench [spawns]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/interface_relay.hpp"
#include "agents/spawn_accounting.hpp"
#include "base/async_runtime.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Blocks the calling thread until the coroutine ends on the shared runtime, so each sample taken
// through it includes the hop to the runtime and back, for spawns and plain relays alike.
template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future).get();
}

// Takes the values by copy to sort them. 4000 samples give index 2000 for q 0.5 and 3959 for q
// 0.99, each rounded to the nearest rank; an empty vector is not allowed.
double percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A goal of 0 means there is none: the ratio is printed without one. The goal is only shown here,
// not compared.
void line(const char* what, double ours, double floor, double goal)
{
    std::printf("%-58s %9.4f ms  floor %9.4f ms  = %5.2fx", what, ours, floor, ours / floor);
    if (goal > 0)
        std::printf(" (goal %.1fx)", goal);
    std::printf("\n");
}

/** The page: a spawn is claimed for a new child and answered; any other call is answered at once. */
boost::asio::awaitable<void> answer(std::shared_ptr<ChildAgentState> state, json payload, int child)
{
    // State and payload arrive by value, because this coroutine is detached and may run on after
    // the emit call that started it has returned.
    std::string request = payload["requestId"];
    if (payload["tool"] == "spawn_tavrin_agent") {
        auto name = "child-" + std::to_string(child);
        std::string session_id = payload["sessionId"];
        // The claim names the session, the registration and the request, and comes before the
        // response, while the request is still waiting. A refused claim aborts, since the timings
        // would no longer describe a spawn.
        auto claiming = claim_spawn(*state, session_id, payload["registrationId"], request, name);
        auto claimed = co_await std::move(claiming);
        if (!claimed)
            std::abort();
        auto answering = child_agent_respond(*state, request, json { { "childId", name }, { "status", "running" } }, std::nullopt);
        co_await std::move(answering);
        // Ends the child after the caller may already have its answer, so the slot can still be
        // taken for a moment when spawn_once returns. That is what settle waits for.
        auto finishing = finish_child(*state, session_id, name, std::nullopt);
        co_await std::move(finishing);
        co_return;
    }
    // Any tool but the spawn skips the claim and the finish, which leaves the bare relay to serve
    // as the floor.
    auto answering = child_agent_respond(*state, request, json { { "status", "completed" }, { "result", "done" } }, std::nullopt);
    co_await std::move(answering);
}

}

int main(int argc, char** argv)
{
    int spawns = argc > 1 ? std::atoi(argv[1]) : 4000;
    auto state = std::make_shared<ChildAgentState>();
    auto session = std::make_shared<ChildAgentSession>();
    session->session_id = "thread-1";
    session->registration_id = "registration-1";
    ChildAgentTarget reviewer;
    reviewer.id = "reviewer";
    reviewer.provider = "claude";
    reviewer.model = "claude-sonnet-5";
    session->targets = { reviewer };
    // A single slot, so a spawn can start only once the child before it has given its place back.
    session->max_concurrent = 1;
    session->collaboration_v2 = true;
    (**state->sessions->try_lock())["thread-1"] = session;

    int counter = 0;
    InterfaceRelay page;
    page.emit = [state, &counter](const json& payload) -> std::expected<void, std::string> {
        // Relayed calls take a number too, so the names of the children rise with gaps, yet no two
        // spawns share one. The answer is spawned because emit itself must return at once.
        boost::asio::co_spawn(AsyncRuntime::shared().executor(), answer(state, payload, ++counter), boost::asio::detached);
        return {};
    };
    page.deadline = relay_deadline;

    char load[64] = {};
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        std::fgets(load, sizeof load, file);
        std::fclose(file);
    }
    std::printf("Sub-agent spawns, %d each, load %s", spawns, load);

    // Timed from the call to its answer. The result holds either the JSON answer or a text with
    // the refusal, and a refusal stops the benchmark instead of entering the samples as a fast
    // spawn.
    auto spawn_once = [&] {
        auto started = Clock::now();
        auto answered = run(spawn_child_agent(*state, page, session, json { { "target", "reviewer" }, { "prompt", "Review it." } }));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!std::holds_alternative<json>(answered)) {
            std::cerr << "spawn refused: " << std::get<std::string>(answered) << "\n";
            std::exit(1);
        }
        return ms;
    };
    // The child id only fills the arguments: the page answers without looking at it.
    auto relay_once = [&] {
        auto started = Clock::now();
        auto answered = run(relay_tool_call(*state, page, session, "collect_agent", json { { "childId", "child-1" } }));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!std::holds_alternative<json>(answered))
            std::exit(1);
        return ms;
    };
    // The page finishes each child right after answering; wait for its slot before the next.
    auto settle = [&] {
        // Asks again without a pause; each pass is a round trip through the runtime, and it ends
        // only when the registry is empty.
        for (;;) {
            // The session is a parameter and not a capture, so the coroutine's frame holds its own
            // reference for as long as it runs.
            auto children = run([](std::shared_ptr<ChildAgentSession> held) -> boost::asio::awaitable<std::size_t> {
                auto registry = co_await held->children->lock();
                // Both counts matter: a spawn is first a reservation and becomes a live child once
                // claimed, and either one occupies the slot.
                co_return registry->live_children.size() + registry->reserved_spawns;
            }(session));
            if (children == 0)
                return;
        }
    };

    // Warm-up in the same order as the measured loop, with the samples dropped.
    for (int i = 0; i < 100; ++i) {
        spawn_once();
        settle();
        relay_once();
    }
    std::vector<double> ours, floor;
    // Spawn and relay alternate, so a change in the machine's load falls on both series. settle
    // stands between the two timed spans and is part of neither.
    for (int i = 0; i < spawns; ++i) {
        ours.push_back(spawn_once());
        settle();
        floor.push_back(relay_once());
    }
    line("spawn: slot, relay, claim, answer, settlement, p50", percentile(ours, 0.5), percentile(floor, 0.5), 1.3);
    line("spawn: slot, relay, claim, answer, settlement, p99", percentile(ours, 0.99), percentile(floor, 0.99), 0);

    return 0;
}
