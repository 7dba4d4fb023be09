#pragma once

// One agent language query from start to finish: two query slots in the whole process, the
// choice of tool and launch, one fresh server per query, the short protocol conversation
// (initialize, the file opened, one question, shutdown) and the shaped answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "language_tools/language_framing.hpp"
#include "language_tools/language_query.hpp"
#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_queries {

/// Time limits of a query; tests shorten them.
struct QueryLimits {
    std::chrono::milliseconds slot_wait { 10000 };
    std::chrono::milliseconds session { 30000 };
    std::chrono::milliseconds request { 12000 };
    std::chrono::milliseconds shutdown { 1000 };
};
QueryLimits& query_limits();

/// The answer to one item of a "workspace/configuration" request.
nlohmann::json configuration_item(const nlohmann::json& item, const nlohmann::json& settings);

/// Sends one request and reads the server's messages (at most 128, within `limit`) for its
/// response, answering the server's own requests read-only on the way.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> exchange(std::optional<process::Child::Pipe>& input,
    language_framing::MessageReader& output, std::uint32_t id, std::string method, nlohmann::json params,
    const nlohmann::json& settings, const std::string& root_uri, std::chrono::milliseconds limit);

/// Nothing when the "initialize" result supports the capability, else the sentence.
std::expected<void, std::string> validate_capabilities(const nlohmann::json& result, std::string_view capability);

/// Answers one query: the shaped result with its "source" record, or one sentence.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_query(language_tools::Announcer announce,
    std::filesystem::path project, std::string permission, LanguageToolQuery query);

/// Waits at most `limit` for one of the two query slots; a cancelled wait gives nothing up.
class QuerySlot {
public:
    QuerySlot() = default;
    QuerySlot(QuerySlot&& other) noexcept;
    QuerySlot& operator=(QuerySlot&&) = delete;
    ~QuerySlot();
    static boost::asio::awaitable<std::optional<QuerySlot>> acquire(std::chrono::steady_clock::duration limit);

private:
    bool m_held = false;
};

}
