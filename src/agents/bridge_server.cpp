/*
 * Serves the tool bridge over HTTP on the loopback interface, where agent processes describe and
 * call their tools. ensure_bridge_server binds a port and starts the accept loop, which gives each
 * connection its own coroutine. A request passes the HTTP checks, then the body parser, then the
 * path token and session token, and only then reaches a tool. Language tools are answered in this
 * process; other calls go through the relay callback. Sessions can end whenever a coroutine is
 * suspended, so their flags are checked again after waits.
 */
#include "agents/bridge_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agents/language_tools_bridge.hpp"
#include "agents/terminal_snapshot.hpp"
#include "agents/tool_call_validation.hpp"
#include "base/async_runtime.hpp"
#include "base/random_token.hpp"
#include "base/strict_json.hpp"

namespace tavrin_vazi_lib::agents {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// A body over 2 MiB (2,097,152 bytes) is answered with 413 and its connection is closed.
constexpr std::size_t body_limit = 2 * 1024 * 1024;
// Bounds the writing of one response, so a client that stops reading cannot hold its connection
// coroutine indefinitely.
constexpr auto answer_write_limit = std::chrono::seconds(60);
constexpr const char* registration_ended = "This sub-agent registration has ended.";
constexpr const char* not_available = "This tool is not available in this thread.";

BridgeResponse plain_response(unsigned status, std::string text)
{
    return BridgeResponse { status, std::move(text), false };
}

// dispatch_tool_call treats the last of these names as its fall-through case. A name added here
// needs its own branch there, or it would run install_language_tool.
bool is_language_tool(std::string_view tool)
{
    return tool == "language_tool_query" || tool == "language_tools_status" || tool == "install_language_tool";
}

/// The character budget of a terminal read: the agent's `maxCharacters`, else 12000.
std::uint64_t terminal_budget(const json& arguments)
{
    constexpr std::uint64_t fallback = 12000;
    if (!arguments.is_object())
        return fallback;
    auto given = arguments.find("maxCharacters");
    if (given == arguments.end())
        return fallback;
    // Parsed non-negative integers arrive as unsigned and are passed on uncapped, zero included.
    // The signed branch below covers values built in code.
    if (given->is_number_unsigned())
        return given->get<std::uint64_t>();
    if (given->is_number_integer() && given->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(given->get<std::int64_t>());
    // The upper bound keeps the cast within the range of uint64_t, outside which it would be
    // undefined. 2500.9 becomes 2500, while -1.5 and 1e16 fall back to 12000.
    if (given->is_number_float() && given->get<double>() >= 0 && given->get<double>() <= 1e15)
        return static_cast<std::uint64_t>(given->get<double>());
    return fallback;
}

/// The page keeps the Terminal: it is asked for the snapshot of the thread's project folder,
/// and its answer is checked and bounded here before the agent sees it.
asio::awaitable<ToolAnswer> read_project_terminal(const BridgeServices& services, std::shared_ptr<ChildAgentSession> session, const json& arguments)
{
    if (!session->project_path)
        co_return std::string("Terminal reads require a project thread.");
    auto scope = *session->project_path;
    // The same budget is sent to the page and used to bound its answer, so the limit holds even if
    // the page returns more.
    auto budget = terminal_budget(arguments);
    json asked = json::object();
    asked["maxCharacters"] = budget;
    auto answer = co_await services.relay(session, "read_project_terminal", std::move(asked));
    if (auto* sentence = std::get_if<std::string>(&answer))
        co_return std::move(*sentence);
    // The relay may have waited a long time for the page. A registration cancelled meanwhile gets
    // no terminal content, even though the answer has arrived.
    if (session->query_cancellation.is_set())
        co_return std::string("This project terminal registration has ended.");
    auto record = normalize_terminal_snapshot(scope, budget, std::get<json>(answer));
    if (!record)
        co_return std::move(record.error());
    co_return std::move(*record);
}

// Parameters and letter case are ignored: "Application/JSON; charset=utf-8" is reduced to
// "application/json". A missing header arrives as empty text and is refused.
bool declares_json(std::string_view type)
{
    auto media = type.substr(0, type.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    std::string lower;
    for (char c : media)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

}

// The loop does not stop at the first difference, so its length does not reveal how many leading
// characters matched. Unequal lengths are refused at once.
bool tokens_equal(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    // Differing bits accumulate: "ab" against "ac" gives 0, then 0x62 ^ 0x63 = 1, so the result is
    // nonzero and the tokens differ.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

// Tool output can hold invalid UTF-8; it is substituted here, since the default handler would
// throw while the answer is being built.
BridgeResponse json_response(unsigned status, const json& value)
{
    return BridgeResponse { status, value.dump(-1, ' ', false, json::error_handler_t::replace), true };
}

// Text that is not JSON gives 400, and JSON of the wrong shape gives 422. For example,
// {"session":"s"} is answered with 422 and a missing `method`. Fields not read here are ignored.
std::expected<BridgeRequest, BridgeResponse> parse_bridge_request(std::string_view body)
{
    if (!json::accept(body))
        return std::unexpected(plain_response(400, "Failed to parse the request body as JSON"));
    auto object = parse_object_with_unique_keys(body);
    if (!object)
        return std::unexpected(plain_response(422, "Failed to deserialize the JSON body: expected one object without a duplicate field"));
    BridgeRequest request;
    for (const char* name : { "session", "method" }) {
        auto found = object->find(name);
        if (found == object->end())
            return std::unexpected(plain_response(422, fmt::format("Failed to deserialize the JSON body: missing field `{}`", name)));
        if (!found->is_string())
            return std::unexpected(plain_response(422, fmt::format("Failed to deserialize the JSON body: `{}` must be a string", name)));
    }
    // The loop above has proved both keys present, so operator[] cannot insert a null here.
    request.session = (*object)["session"].get<std::string>();
    request.method = (*object)["method"].get<std::string>();
    if (auto tool = object->find("tool"); tool != object->end()) {
        if (!tool->is_string())
            return std::unexpected(plain_response(422, "Failed to deserialize the JSON body: `tool` must be a string"));
        request.tool = tool->get<std::string>();
    }
    // Arguments may be any JSON value at this point; validate_tool_call judges them once the
    // session and tool are known.
    if (auto arguments = object->find("arguments"); arguments != object->end())
        request.arguments = std::move(*arguments);
    return request;
}

// A string in the answer is a refusal or error sentence, and a JSON value is a result. The checks
// run from session to catalogue to arguments, so an unlisted tool is refused before its arguments
// are looked at.
asio::awaitable<ToolAnswer> dispatch_tool_call(
    ChildAgentState&, const BridgeServices& services, std::shared_ptr<ChildAgentSession> session, std::string tool, json arguments)
{
    if (session->ended())
        co_return std::string(registration_ended);
    bool listed = false;
    // The catalogue is rebuilt for the call, so knowing a tool's name is not enough to run it.
    // Without a catalogue callback every call is refused.
    if (services.catalog) {
        auto catalog = services.catalog(*session);
        // The object test must come first, because value() throws on other types. An entry without
        // a name yields null, which equals no tool.
        for (const auto& entry : catalog)
            listed = listed || (entry.is_object() && entry.value("name", json()) == tool);
    }
    if (!listed)
        co_return std::string(not_available);
    {
        // The registry is locked for validation alone. Holding it while a tool runs would block
        // other calls of the thread for as long as that tool takes.
        auto children = co_await session->children->lock();
        if (auto checked = validate_tool_call(session->targets, children->known_children, tool, arguments); !checked)
            co_return checked.error();
    }
    // Taking the registry lock can suspend this coroutine, so the session may have ended since the
    // first check.
    if (session->ended())
        co_return std::string(registration_ended);
    // The language tools are answered here in the core; no bridge lock is held meanwhile.
    if (is_language_tool(tool)) {
        if (tool == "language_tool_query")
            co_return co_await language_tool_query(std::move(session), std::move(arguments));
        if (tool == "language_tools_status")
            co_return co_await language_tools_status(std::move(session), std::move(arguments));
        co_return co_await install_language_tool(std::move(session), std::move(arguments));
    }
    // Tested after the language tools, which therefore work without a relay.
    if (!services.relay)
        co_return std::string(not_available);
    if (tool == "read_project_terminal")
        co_return co_await read_project_terminal(services, std::move(session), arguments);
    co_return co_await services.relay(std::move(session), std::move(tool), std::move(arguments));
}

asio::awaitable<BridgeResponse> handle_bridge_request(std::shared_ptr<ChildAgentState> state,
    std::shared_ptr<const BridgeServices> services, std::string path_token, std::string segment, BridgeRequest request)
{
    // The path token is compared before the session table is locked, so a wrong address costs no
    // lookup and learns nothing about sessions.
    if (!tokens_equal(segment, path_token))
        co_return json_response(404, { { "error", "Not found" } });
    std::shared_ptr<ChildAgentSession> session;
    {
        // The lock covers the search alone. The copied shared_ptr keeps the session alive if it is
        // removed from the table while the request runs.
        auto sessions = co_await state->sessions->lock();
        for (const auto& [id, candidate] : *sessions) {
            if (tokens_equal(candidate->session_token, request.session)) {
                session = candidate;
                break;
            }
        }
    }
    if (!session)
        co_return json_response(401, { { "error", "This sub-agent session is no longer active." } });
    // A revoked registration stays in the table and is still found above, so both flags have to be
    // read here.
    if (session->session_end.is_set() || session->query_cancellation.is_set())
        co_return json_response(401, { { "error", registration_ended } });
    if (request.method == "describe") {
        // The instructions are built from the same catalogue that is returned, so the two agree.
        // Missing callbacks give an empty list and empty text.
        json catalog = services->catalog ? services->catalog(*session) : json::array();
        std::string instructions = services->instructions ? services->instructions(catalog, session->provider) : std::string();
        co_return json_response(200, { { "ok", true }, { "result", { { "instructions", instructions }, { "tools", catalog } } } });
    }
    if (request.method == "call") {
        auto answer = co_await dispatch_tool_call(*state, *services, session, std::move(request.tool), std::move(request.arguments));
        if (auto* value = std::get_if<json>(&answer))
            co_return json_response(200, { { "ok", true }, { "result", std::move(*value) } });
        // A refused tool call is still HTTP 200 with ok false, which lets the client tell it from
        // a rejected request or token.
        co_return json_response(200, { { "ok", false }, { "error", std::get<std::string>(answer) } });
    }
    co_return json_response(400, { { "ok", false }, { "error", fmt::format("Unknown bridge method `{}`", request.method) } });
}

namespace {

// Shared by the accept loop and the connection coroutines, which keep it alive for as long as one
// of them runs.
struct ServerState {
    std::shared_ptr<ChildAgentState> state;
    std::shared_ptr<const BridgeServices> services;
    std::string token;
    tcp::acceptor acceptor;
    std::shared_ptr<std::atomic<bool>> serving_ended;

    explicit ServerState(asio::any_io_executor executor)
        : acceptor(executor)
    {
    }
};

// `message` is a reference into the frame of serve_connection, which stays suspended until this
// answer is complete.
asio::awaitable<BridgeResponse> answer_http(std::shared_ptr<ServerState> server, const http::request<http::string_body>& message)
{
    std::string_view target = message.target();
    // The query is dropped and exactly one path segment is accepted: "/abc?x=1" gives "abc", while
    // "/" and "/abc/def" give 404.
    target = target.substr(0, target.find('?'));
    if (!target.starts_with('/') || target.size() < 2 || target.find('/', 1) != std::string_view::npos)
        co_return plain_response(404, "");
    if (message.method() != http::verb::post)
        co_return plain_response(405, "");
    if (!declares_json(message[http::field::content_type]))
        co_return plain_response(415, "Expected request with `Content-Type: application/json`");
    auto request = parse_bridge_request(message.body());
    if (!request)
        co_return request.error();
    co_return co_await handle_bridge_request(server->state, server->services, server->token, std::string(target.substr(1)), std::move(*request));
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> server, tcp::socket socket)
{
    // A bridge process keeps its connection for all its requests; each request is checked on
    // its own (path token, session token), whatever came before it on the connection.
    const auto limits = server->services ? server->services->connections : BridgeConnectionLimits {};
    beast::tcp_stream stream(std::move(socket));
    // Declared outside the loop because a read can take in bytes of the next request; a new buffer
    // each time would lose them.
    beast::flat_buffer buffer;
    std::size_t served = 0;
    for (;;) {
        // A parser handles a single message, so each request gets a new one with the body limit
        // set again.
        http::request_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        boost::system::error_code error;
        // The wait for the next request and its reading share one limit; a connection closed
        // on it has left no request half-handled.
        stream.expires_after(limits.idle);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        // The idle limit is lifted while the request is answered, so a slow tool call does not
        // cost the client its connection.
        stream.expires_never();
        BridgeResponse response;
        bool keep_alive = false;
        unsigned version = 11;
        // keep_alive stays false here: the rest of the oversized body is unread and would be taken
        // for the next request.
        if (error == http::error::body_limit) {
            response = plain_response(413, "Failed to buffer the request body: length limit exceeded");
            version = parser.get().version();
        } else if (error) {
            // Timeouts, closed connections and malformed HTTP end the connection without a
            // response.
            break;
        } else {
            auto message = parser.release();
            ++served;
            // The count includes the current request. With a limit of 100, the hundredth response
            // is sent with keep-alive off and the loop ends.
            keep_alive = message.keep_alive() && served < limits.requests;
            version = message.version();
            response = co_await answer_http(server, message);
        }
        http::response<http::string_body> reply { static_cast<http::status>(response.status), version };
        reply.set(http::field::content_type, response.json ? "application/json" : "text/plain; charset=utf-8");
        reply.body() = std::move(response.body);
        reply.keep_alive(keep_alive);
        // Sets Content-Length from the body, so it must follow the assignment of the body.
        reply.prepare_payload();
        stream.expires_after(answer_write_limit);
        co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, error));
        if (error || !keep_alive)
            break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

asio::awaitable<void> accept_connections(std::shared_ptr<ServerState> server)
{
    for (;;) {
        boost::system::error_code error;
        auto socket = co_await server->acceptor.async_accept(AsyncRuntime::shared().executor(), asio::redirect_error(asio::use_awaitable, error));
        // These two errors mean the acceptor was cancelled or closed. Others, such as a client
        // that left before being accepted, do not stop the server.
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            break;
        if (error)
            continue;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(server, std::move(socket)), asio::detached);
    }
    // The flag is shared with the recorded BridgeServer, which is how the slot learns that this
    // loop has stopped.
    server->serving_ended->store(true);
}

}

asio::awaitable<std::expected<BridgeServerAddress, std::string>> ensure_bridge_server(
    std::shared_ptr<ChildAgentState> state, std::shared_ptr<const BridgeServices> services)
{
    // The slot stays locked until the server is recorded, so concurrent callers get one server.
    // When one is already running, `services` is ignored.
    auto slot = co_await state->server.lock();
    if (*slot && !(*slot)->ended()) {
        const auto& url = (*slot)->url;
        co_return BridgeServerAddress { url, url.substr(url.rfind('/') + 1) };
    }
    auto server = std::make_shared<ServerState>(AsyncRuntime::shared().executor());
    boost::system::error_code error;
    // Port 0 lets the system choose a free port, which local_endpoint reports below. The loopback
    // address keeps other machines from connecting.
    tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    server->acceptor.open(loopback.protocol(), error);
    if (!error)
        server->acceptor.bind(loopback, error);
    if (!error)
        server->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        co_return std::unexpected(fmt::format("Could not start the sub-agent bridge: {}", error.message()));
    auto bound = server->acceptor.local_endpoint(error);
    if (error)
        co_return std::unexpected(fmt::format("Could not read the sub-agent bridge address: {}", error.message()));
    auto token = random_hex_token();
    if (!token)
        co_return std::unexpected(token.error());
    // These fields must be set before the accept loop is spawned, since a connection may read them
    // as soon as it is accepted.
    server->state = state;
    server->services = std::move(services);
    server->token = *token;
    BridgeServer record { fmt::format("http://127.0.0.1:{}/{}", bound.port(), *token) };
    server->serving_ended = record.serving_ended;
    asio::co_spawn(server->acceptor.get_executor(), accept_connections(server), asio::detached);
    // Copied out before the record is moved into the slot, which would leave its URL unusable.
    auto address = BridgeServerAddress { record.url, *token };
    *slot = std::move(record);
    co_return address;
}

}
