/*
 * Tests how protocol messages are read from and written to a byte stream, then the initialization
 * probe built on such messages. The framing tests feed raw bytes through a pipe and compare the
 * values read and the failure that ended the reading. The probe tests start a fake server whose
 * first argument selects its behaviour, and compare the exact sentence reported. The last one also
 * inspects the files the fake server leaves behind, to check the request, the environment and the
 * killing of child processes.
 */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "language_tools/health.hpp"
#include "language_tools/language_framing.hpp"
#include "language_tools/probe.hpp"
#include "language_tools_fixture.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace framing = tavrin_vazi_lib::language_framing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::run_task;

namespace {

// Gives an empty string for success, so a comparison with an expected sentence simply fails
// instead of calling error() on an outcome that holds no error.
std::string failure_of(const std::expected<void, std::string>& outcome)
{
    return outcome ? std::string() : outcome.error();
}

/// Reads messages from the bytes until the first failure; the values, then the failure.
std::pair<std::vector<json>, std::string> read_all(std::string bytes, std::size_t limit = 1048576)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing happens on its own thread because a pipe holds only a limited amount: the
    // one-mebibyte message would block the writer before reading had begun. Closing the write end
    // afterwards gives the reader its end of stream.
    std::thread writer([fd = fds[1], bytes] {
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    });
    // The descriptor and limit are parameters, not captures, because a coroutine copies its
    // parameters into its own frame while captures stay in the lambda object.
    auto task = [](int fd, std::size_t body_limit) -> asio::awaitable<std::pair<std::vector<json>, std::string>> {
        auto executor = co_await asio::this_coro::executor;
        // The stream descriptor takes ownership of the read end and closes it, so only the write
        // end is closed by hand.
        framing::MessageReader reader(asio::posix::stream_descriptor(executor, fd), 3);
        std::vector<json> values;
        // Only a failure leaves this loop, so even a well-formed stream finishes with the sentence
        // for a server that exited.
        for (;;) {
            auto message = co_await reader.read_message(body_limit);
            if (!message)
                co_return std::make_pair(values, message.error());
            values.push_back(*message);
        }
    };
    auto result = run_task(task(fds[0], limit));
    writer.join();
    return result;
}

}

TEST(LanguageServerFraming, reads_messages_by_their_header)
{
    const std::string exited = "The language server exited before answering.";
    const std::string invalid = "The language server returned an invalid or oversized protocol message.";
    struct Case {
        std::string bytes;
        std::size_t values;
        std::string failure;
    };
    // Header names ignore case and a plus sign is accepted, but a space before the colon is not. A
    // bad first length is reported before a second one can count as a duplicate. A length of 5
    // with two bytes left is incomplete, while 4 over "{}{}" reads fully and fails as JSON because
    // it holds two values. Bare line feeds do not end the header, so the 5000 spaces run it past
    // its limit.
    std::vector<Case> cases {
        { "Content-Length: 2\r\n\r\n{}", 1, exited },
        { "cOnTeNt-LeNgTh:2\r\n\r\n{}", 1, exited },
        { "Content-Type: x\r\nContent-Length: +2\r\nX: y\r\n\r\n{}", 1, exited },
        { "Content-Length: -2\r\n\r\n{}", 0, invalid },
        { "Content-Length: 2a\r\n\r\n{}", 0, invalid },
        { "Content-Length: \r\n\r\n{}", 0, invalid },
        { "Content-Length : 2\r\n\r\n{}", 0, invalid },
        { "Content-Length: 11\r\n\r\n{}", 0, invalid },
        { "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 0, "The language server returned duplicate protocol lengths." },
        { "Content-Length: x\r\nContent-Length: 2\r\n\r\n{}", 0, invalid },
        { "Content-Length: 5\r\n\r\n{}", 0, "The language server returned an incomplete protocol message." },
        { "Content-Length: 4\r\n\r\n{}{}", 0, "The language server returned invalid JSON." },
        { "Content-Length: 0\r\n\r\n", 0, "The language server returned invalid JSON." },
        { "", 0, exited },
        { "Content-Length: 2\n\n" + std::string(5000, ' '), 0, "The language server returned an oversized protocol header." },
        { "Content-Length: 2\r\n\r\n{}Content-Length: 2\r\n\r\n[]", 2, exited },
    };
    for (const auto& [bytes, count, failure] : cases) {
        // With a body limit of 10, the length 11 is refused for its size even though only two
        // bytes follow.
        auto [values, error] = read_all(bytes, 10);
        EXPECT_EQ(values.size(), count) << bytes.substr(0, 60);
        EXPECT_EQ(error, failure) << bytes.substr(0, 60);
    }
    // Two quotes and 1048574 letters make 1048576 bytes, exactly the default limit, which must
    // still be accepted.
    auto [at_limit, error] = read_all("Content-Length: 1048576\r\n\r\n\"" + std::string(1048574, 'a') + "\"");
    EXPECT_EQ(at_limit.size(), 1u) << error;
}

TEST(LanguageServerFraming, frames_count_bytes)
{
    // The letter é takes two bytes in UTF-8, so with its quotes the body is 4 bytes although it
    // has 3 characters.
    EXPECT_EQ(framing::frame(json("é")), "Content-Length: 4\r\n\r\n\"é\"");
    // The JSON library keeps object keys sorted, so "a" comes out before "b" whatever the order
    // given.
    EXPECT_EQ(framing::frame(json { { "b", 1 }, { "a", 2 } }), "Content-Length: 13\r\n\r\n{\"a\":2,\"b\":1}");
}

TEST_F(LanguageToolsTest, initialize_probe_judges_each_answer)
{
    struct Case {
        const char* scenario;
        // Null means the probe is expected to succeed.
        const char* failure;
    };
    std::vector<Case> cases {
        { "answer", nullptr },
        { "log-then-answer", nullptr },
        { "error", "The language server refused initialization." },
        { "flood", "The language server did not complete initialization." },
        { "exit", "The language server exited before answering." },
        { "hang", "The language server initialization timed out." },
        { "oversized-header", "The language server returned an oversized protocol header." },
        { "two-lengths", "The language server returned duplicate protocol lengths." },
    };
    for (const auto& [scenario, failure] : cases) {
        lt::LaunchSpec launch { fake_server_path(), { scenario }, {}, std::nullopt };
        auto outcome = run_task(lt::initialize_probe(std::chrono::milliseconds(3000), launch, root));
        // The message that calls error() is only evaluated when the expectation fails, so it is
        // never reached on a successful outcome.
        if (failure)
            EXPECT_EQ(failure_of(outcome), failure) << scenario;
        else
            EXPECT_TRUE(outcome) << scenario << ": " << outcome.error();
    }
    // Nothing exists at this path, so the start itself fails, which is reported differently from a
    // server that starts and then exits.
    lt::LaunchSpec missing { temp.path() / "nothing", {}, {}, std::nullopt };
    EXPECT_EQ(run_task(lt::initialize_probe(std::chrono::seconds(1), missing, root)).error(), "The language server could not start.");
}

TEST_F(LanguageToolsTest, probe_sends_initialize_and_kills_what_the_server_started)
{
    // The fake server leaves its record files in the folder TMPDIR names, so it has to be set
    // before the probe starts the server.
    tavrin_test::ScopedEnv env("TMPDIR", temp.path().c_str());
    lt::LaunchSpec launch { fake_server_path(), { "child" }, { { ".x", "x" } }, json { { "option", 1 } } };
    auto outcome = run_task(lt::initialize_probe(std::chrono::milliseconds(1500), launch, root));
    EXPECT_EQ(failure_of(outcome), "The language server initialization timed out.");
    auto recorded = json::parse(tavrin_test::read_file(temp.path() / "fake-lsp-request.json"));
    // The whole request is compared as compact text with sorted keys, so any added, dropped or
    // renamed field shows up. The option given in the launch must arrive under
    // initializationOptions.
    EXPECT_EQ(recorded["request"].dump(), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                                          R"("initializationOptions":{"option":1},"processId":null,"rootUri":null,"workspaceFolders":null}})");
    EXPECT_FALSE(recorded["environment"].contains("USER"));
    auto child = std::stoi(tavrin_test::read_file(temp.path() / "fake-lsp-child.pid"));
    // A killed process may take a moment to disappear, so this waits up to 2 seconds in 100 steps
    // of 20 ms.
    for (int i = 0; i < 100 && tavrin_test::process_alive(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(tavrin_test::process_alive(child)) << "the server's own child dies with its group";
}
