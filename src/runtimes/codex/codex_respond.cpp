/*
 * Answers a request that the Codex app server sent and is waiting on. The entry is matched and
 * removed from the server's table under its mutex, then the answer goes out as one JSON line on
 * the server's input. Each refusal before the removal leaves the entry in place, so the caller may
 * try again; after it, the same entry cannot be answered twice.
 */
#include "runtimes/codex/codex_respond.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bounded_json.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_param_checks.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

using Json = nlohmann::json;

std::expected<void, std::string> consume_codex_server_request(std::map<std::string, CodexServerRequestIdentity>& table,
    const Json& id, const std::optional<CodexServerRequestIdentity>& expected)
{
    // The compact JSON text keeps the number 5 and the text "5" apart.
    auto found = table.find(id.dump());
    if (found == table.end())
        return std::unexpected("This Codex request is no longer pending and can no longer be answered.");
    // Without an expected identity the id alone decides. With one, method, thread, turn and item
    // must all be equal, and an absent field equals only another absent field.
    if (expected && !(*expected == found->second))
        return std::unexpected("This Codex request no longer matches the question that is waiting for an answer.");
    table.erase(found);
    return {};
}

boost::asio::awaitable<std::expected<void, std::string>> codex_respond(
    RuntimeState& runtime, Json id, Json result, std::optional<CodexServerRequestIdentity> expected)
{
    // Refused while the request still waits, so a readable answer can follow.
    if (json_value_nesting_exceeds(result, codex_max_param_nesting))
        co_return std::unexpected(fmt::format(
            "Codex cannot read an answer nested more than {} levels deep, so it was not sent.", codex_max_param_nesting));
    // The slot stays locked only for this block; the copied pointer keeps the server alive through
    // the write below.
    std::shared_ptr<AppServer> server;
    {
        auto slot = co_await runtime.app_server.lock();
        if (*slot && (*slot)->running.load(std::memory_order_acquire))
            server = *slot;
    }
    if (!server)
        co_return std::unexpected(
            "The Codex runtime is no longer running, so this request can no longer be answered.");

    auto admission = runtime.codex_lifecycle->begin_activity(server->instance_id, "serverRequest/respond", std::nullopt);
    if (!admission)
        co_return std::unexpected(std::move(admission).error());
    std::optional<RuntimeActivityGuard> activity = std::move(*admission);

    {
        std::lock_guard lock(server->server_requests_mutex);
        if (auto consumed = consume_codex_server_request(server->server_requests, id, expected); !consumed)
            co_return consumed;
    }

    // Written with no lock held; the entry is gone, so a failed answer is never sent twice.
    auto line = Json { { "id", std::move(id) }, { "result", std::move(result) } }.dump() + "\n";
    auto deadline = CodexTimings::Clock::now() + std::chrono::seconds(120);
    auto writing = write_app_server_input(*server, std::move(line), deadline);
    auto written = co_await std::move(writing);
    // A failed write marks the whole server as not running, so later answers are refused by the
    // check above.
    if (!written)
        server->running.store(false, std::memory_order_release);
    if (activity)
        activity->finish(written.has_value(), false);
    co_return written;
}

}
