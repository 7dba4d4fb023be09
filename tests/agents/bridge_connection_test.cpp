/*
 * Checks how connections between the agent bridge and the application's server are kept, reused
 * and closed. BridgeProcess runs the real executable over pipes and learns its server from a
 * session file; it talks either to CountingServer, which counts connections and requests, or to
 * the server started by ensure_bridge_server. RawConnection skips the process and posts to that
 * server directly, to see status codes and closes. The fixture supplies the session, the services
 * and the list of relayed calls that the tests compare with what they sent.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "agents/bridge_server.hpp"
#include "agents/bridge_session_file.hpp"
#include "support/async_support.hpp"
#include "support/bridge_fixture.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tcp = asio::ip::tcp;
using tavrin_test::run_task;

namespace {

/// A bridge process driven one line at a time, as an agent that waits for each answer does.
class BridgeProcess {
public:
    explicit BridgeProcess(const fs::path& session_file)
    {
        int input[2];
        int output[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write
        // end of its own input, it would not see end of file and finish() would wait forever.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry close-on-exec, so they survive as the child's
        // standard input and output.
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string program = TAVRIN_BRIDGE_EXECUTABLE;
        std::string flag = "--brenvolt-agent-bridge";
        std::string path = session_file.string();
        char* argv[] = { program.data(), flag.data(), path.data(), nullptr };
        std::string search = "PATH=/usr/bin:/bin";
        // The child gets this one variable instead of the test's environment, so settings such as
        // a proxy cannot change the result.
        char* envp[] = { search.data(), nullptr };
        // Failure comes back as the return value, not through errno, so it is kept until the
        // actions and the child's pipe ends are released.
        int failed = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
        if (failed != 0)
            throw std::runtime_error("spawn failed");
    }
    ~BridgeProcess()
    {
        // finish() resets m_pid, so a test that has already called it does not wait for the child
        // twice. One that returns early is still cleaned up here.
        if (m_pid > 0)
            finish();
    }

    /// Sends one request and waits (at most 60 s) for the next answer line.
    json ask(const json& request)
    {
        // One request per line: dump() without indentation escapes line feeds inside strings, so
        // the only real one is the terminator added here.
        auto line = request.dump() + "\n";
        EXPECT_EQ(::write(m_input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        for (;;) {
            // A read may end in the middle of a line or go past it. Whatever follows the line feed
            // stays in m_pending for the next call.
            if (auto end = m_pending.find('\n'); end != std::string::npos) {
                auto answer = json::parse(m_pending.substr(0, end));
                m_pending.erase(0, end + 1);
                return answer;
            }
            pollfd ready { m_output, POLLIN, 0 };
            // Silence, end of file and read errors give JSON null, which the tests then report as
            // a wrong answer instead of hanging.
            if (::poll(&ready, 1, 60000) <= 0)
                return nullptr;
            char chunk[4096];
            auto count = ::read(m_output, chunk, sizeof chunk);
            if (count <= 0)
                return nullptr;
            m_pending.append(chunk, static_cast<std::size_t>(count));
        }
    }

    /// Closes standard input and answers the exit status.
    int finish()
    {
        ::close(m_input);
        // The order matters: closing the input tells the bridge to end, waiting collects its
        // status, and the output closes last so the bridge can still write while it finishes. A
        // child ended by a signal gives -1.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        ::close(m_output);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

json tool_call(int id, const std::string& message)
{
    return { { "jsonrpc", "2.0" }, { "id", id }, { "method", "tools/call" },
        { "params", { { "name", "message_parent" }, { "arguments", { { "message", message } } } } } };
}

/// A loopback server standing in for the application: it counts the connections and the
/// requests it gets and answers each request with its number, keeping the connection when the
/// request asks for it; `close_after_answer` closes every connection right after its answer,
/// though the answer offers to keep it, as a server that ends idle connections does.
class CountingServer {
public:
    // Port 0 lets the system pick a free one. The socket listens before the constructor returns,
    // so url() is valid at once and early connections queue.
    explicit CountingServer(bool close_after_answer)
        : m_close_after_answer(close_after_answer)
    {
        m_acceptor.open(tcp::v4());
        m_acceptor.bind({ asio::ip::make_address_v4("127.0.0.1"), 0 });
        m_acceptor.listen();
        // Queued before the thread starts, because run() returns immediately when it has no work.
        asio::co_spawn(m_io, accept(), asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~CountingServer()
    {
        // The loop has to stop first, since the pending accept would keep run() busy and join()
        // would not return.
        m_io.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/" + std::string(64, 'b'); }

    // Written on the server's thread and read on the test's, hence atomic.
    std::atomic<int> connections = 0;
    std::atomic<int> requests = 0;

private:
    asio::awaitable<void> accept()
    {
        for (;;) {
            auto socket = co_await m_acceptor.async_accept(asio::use_awaitable);
            ++connections;
            asio::co_spawn(m_io, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        // Lives outside the loop, because a read can take in bytes of the next request, which must
        // not be lost.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code error;
            co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return;
            // Numbered on arrival, before the answer is written, so a request sent twice would
            // show as a skipped number in the next result.
            int number = ++requests;
            http::response<http::string_body> reply { http::status::ok, 11 };
            reply.set(http::field::content_type, "application/json");
            reply.body() = json { { "ok", true }, { "result", { { "request", number } } } }.dump();
            // Says keep-alive even when the connection is about to close, so the client learns of
            // the close only from the socket.
            reply.keep_alive(request.keep_alive());
            reply.prepare_payload();
            co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, error));
            // Returning destroys the stream, and that closes the connection.
            if (error || m_close_after_answer || !request.keep_alive())
                co_return;
        }
    }

    bool m_close_after_answer;
    // Declared before the acceptor, which is built from it and must be destroyed before it.
    asio::io_context m_io;
    tcp::acceptor m_acceptor { m_io };
    std::thread m_thread;
};

/// What the call's answer text says.
json call_result(const json& answer)
{
    // Anything without a result, such as an error or null, passes through unchanged, so a failed
    // comparison prints what really came.
    if (!answer.is_object() || !answer.contains("result"))
        return answer;
    // The tool's result is JSON carried as a string inside the answer, so it needs a second parse.
    return json::parse(answer["result"]["content"][0]["text"].get<std::string>());
}

class BridgeConnectionTest : public BridgeFixture {
public:
    fs::path session_file(const std::string& url, const std::string& token)
    {
        // The counter gives each file its own name, so one test can make several.
        auto path = m_dir.path() / ("session-" + std::to_string(m_files++) + ".json");
        tavrin_test::write_file(path, bridge_session_file_text({ url, token, "thread-1", "" }));
        return path;
    }

    tavrin_test::TempDir m_dir;
    int m_files = 0;
};

}

TEST_F(BridgeConnectionTest, CallsOneAtATimeShareOneConnection)
{
    CountingServer server(false);
    BridgeProcess bridge(session_file(server.url(), "t"));
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(call_result(bridge.ask(tool_call(i, "m"))), (json { { "request", i } })) << i;
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(server.requests, 20);
    // Twenty answers over one connection show that it was reused; the request count above rules
    // out repeats.
    EXPECT_EQ(server.connections, 1);
}

// The server promises to keep each connection and then drops it. Five calls must give five
// connections, and exactly five requests show that reopening did not repeat a call already
// answered.
TEST_F(BridgeConnectionTest, AConnectionTheServerClosedIsReopenedAndNoRequestIsSentTwice)
{
    CountingServer server(true);
    BridgeProcess bridge(session_file(server.url(), "t"));
    for (int i = 1; i <= 5; ++i) {
        auto answer = bridge.ask(tool_call(i, "m"));
        EXPECT_EQ(answer["id"], i);
        EXPECT_EQ(call_result(answer), (json { { "request", i } })) << answer.dump();
        // The server's close reaches the bridge before the next call.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(server.requests, 5);
    EXPECT_EQ(server.connections, 5);
}

TEST_F(BridgeConnectionTest, TheApplicationsIdleCloseCostsNoCall)
{
    // A copy, so the short idle limit does not touch the fixture's own services.
    auto limited = std::make_shared<BridgeServices>(*services);
    limited->connections.idle = std::chrono::milliseconds(100);
    auto address = run_task(ensure_bridge_server(state, limited));
    ASSERT_TRUE(address) << address.error();
    BridgeProcess bridge(session_file(address->url, session->session_token));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(call_result(bridge.ask(tool_call(i, "call " + std::to_string(i)))), (json { { "delivered", true } })) << i;
        // Three times the idle limit, so the server has closed the connection before the next
        // call.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(bridge.finish(), 0);
    // Exactly three, checked in order below: no call was lost to a closed connection and none was
    // delivered twice.
    ASSERT_EQ(relayed->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ((*relayed)[i]["arguments"]["message"], "call " + std::to_string(i + 1));
}

namespace {

/// One client connection to the application's server, posting bridge requests by hand.
class RawConnection {
public:
    explicit RawConnection(const std::string& url)
        : m_socket(m_io)
    {
        auto port = static_cast<unsigned short>(std::stoi(url.substr(std::string("http://127.0.0.1:").size())));
        m_socket.connect({ asio::ip::make_address_v4("127.0.0.1"), port });
    }

    struct Answer {
        unsigned status = 0;
        bool keep_alive = false;
        std::string body;
        boost::system::error_code error;
    };

    Answer post(const std::string& target, const json& body)
    {
        http::request<http::string_body> request { http::verb::post, target, 11 };
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        request.body() = body.dump();
        request.keep_alive(true);
        request.prepare_payload();
        Answer answer;
        // Errors are stored in the answer instead of thrown, so the caller decides whether one
        // fails the test.
        http::write(m_socket, request, answer.error);
        if (answer.error)
            return answer;
        http::response<http::string_body> response;
        http::read(m_socket, m_buffer, response, answer.error);
        answer.status = response.result_int();
        answer.keep_alive = response.keep_alive();
        answer.body = response.body();
        return answer;
    }

    /// Whether the server has closed the connection (waits at most `limit`).
    bool closed_by_server(std::chrono::milliseconds limit)
    {
        pollfd ready { m_socket.native_handle(), POLLIN, 0 };
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        char byte;
        // The socket turns readable both for data and for a close. Peeking returns 0 only for an
        // orderly close and leaves waiting data in place.
        return ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK) == 0;
    }

private:
    asio::io_context m_io;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
};

}

TEST_F(BridgeConnectionTest, TheServerChecksEveryRequestOfAKeptConnection)
{
    auto address = run_task(ensure_bridge_server(state, services));
    ASSERT_TRUE(address) << address.error();
    RawConnection connection(address->url);
    auto path = "/" + address->token;
    auto call = json { { "session", session->session_token }, { "method", "call" }, { "tool", "message_parent" },
        { "arguments", { { "message", "hi" } } } };
    struct Step {
        const char* name;
        std::string target;
        json body;
        unsigned status;
    };
    auto other_session = call;
    other_session["session"] = std::string(64, '7');
    const Step steps[] = {
        { "a good request", path, call, 200 },
        { "a wrong path token", "/" + std::string(64, '0'), call, 404 },
        { "an unknown session token", path, other_session, 401 },
        { "a good request again", path, call, 200 },
    };
    // All steps use one connection, so the last good request also shows that a refused one leaves
    // it usable.
    for (const auto& step : steps) {
        auto answer = connection.post(step.target, step.body);
        ASSERT_FALSE(answer.error) << step.name << ": " << answer.error.message();
        EXPECT_EQ(answer.status, step.status) << step.name << ": " << answer.body;
        EXPECT_TRUE(answer.keep_alive) << step.name;
    }
    // Of the four requests, only the two good ones reached the relay.
    EXPECT_EQ(relayed->size(), 2u);
}

TEST_F(BridgeConnectionTest, TheServerClosesIdleAndUsedUpConnections)
{
    auto limited = std::make_shared<BridgeServices>(*services);
    limited->connections.idle = std::chrono::milliseconds(200);
    limited->connections.requests = 3;
    auto address = run_task(ensure_bridge_server(state, limited));
    ASSERT_TRUE(address) << address.error();
    auto path = "/" + address->token;
    auto describe = json { { "session", session->session_token }, { "method", "describe" } };

    RawConnection used_up(address->url);
    for (int i = 1; i <= 3; ++i) {
        auto answer = used_up.post(path, describe);
        EXPECT_EQ(answer.status, 200u) << i;
        // The third answer uses up the limit of 3 and must announce the close: true for 1 and 2,
        // false for 3.
        EXPECT_EQ(answer.keep_alive, i < 3) << i;
    }
    EXPECT_TRUE(used_up.closed_by_server(std::chrono::milliseconds(5000)));

    RawConnection idle(address->url);
    EXPECT_EQ(idle.post(path, describe).status, 200u);
    // Not closed while within its limit, closed once past it.
    EXPECT_FALSE(idle.closed_by_server(std::chrono::milliseconds(50)));
    // The long limit only bounds a failure; the call returns as soon as the close arrives.
    EXPECT_TRUE(idle.closed_by_server(std::chrono::milliseconds(5000)));

    // Sends nothing at all: the limit must also cover a connection still waiting for its first
    // request.
    RawConnection silent(address->url);
    EXPECT_TRUE(silent.closed_by_server(std::chrono::milliseconds(5000)));
}
