// Stands in for a language server in the health tests. Its first argument names the case:
//   answer            answers "initialize" with capabilities
//   log-then-answer   sends a log notification first
//   error             answers with an error object
//   flood             sends 32 notifications and never answers
//   exit              exits after reading the request
//   hang              reads the request and never answers
//   oversized-header  writes 5000 header bytes without a blank line
//   two-lengths       answers with two Content-Length lines
//   child             starts a sleeping child in its group, writes its id to $TMPDIR/fake-lsp-child.pid, hangs
// Every case writes the request it read and its environment to
// $TMPDIR/fake-lsp-request.json.
// Cases named "query-..." hold a whole query conversation instead and append every message
// they read to $TMPDIR/fake-lsp-query.log (one JSON text a line):
//   query-answer        answers every request (the query with a Location in the opened file)
//   query-notes-N       sends N notifications before the query's answer
//   query-hang          answers "initialize", never the query
//   query-error         answers the query with an error whose message has 600 characters
//   query-apply-edit    asks "workspace/applyEdit" before answering
//   query-configuration asks "workspace/configuration" for four items before answering
//   query-utf8          declares "positionEncoding": "utf-8"
//   query-wait          writes $TMPDIR/fake-lsp-initializing and answers "initialize" only
//                       once $TMPDIR/fake-lsp-go exists
//   query-no-shutdown   never answers "shutdown"
//   query-string-id     first answers the query under the id's text form, then properly
//   query-method-number answers the query with a message whose "method" is a number
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

using nlohmann::json;

extern char** environ;

namespace {

std::string temporary_folder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder ? folder : "/tmp";
}

void send(const std::string& body)
{
    std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(1, message.data(), message.size());
}

json read_request()
{
    std::string header;
    char c = 0;
    while (header.size() < 8192 && ::read(0, &c, 1) == 1) {
        header += c;
        if (header.ends_with("\r\n\r\n"))
            break;
    }
    auto at = header.find(':');
    if (at == std::string::npos)
        return nullptr;
    auto length = std::stoul(header.substr(at + 1));
    std::string body(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        auto got = ::read(0, body.data() + done, length - done);
        if (got <= 0)
            return nullptr;
        done += static_cast<std::size_t>(got);
    }
    return json::parse(body, nullptr, false);
}

void record(const json& request)
{
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    std::ofstream(temporary_folder() + "/fake-lsp-request.json") << json { { "request", request }, { "environment", environment } };
}

[[noreturn]] void hang()
{
    for (;;)
        ::pause();
}

}

void log_message(const json& message)
{
    std::ofstream(temporary_folder() + "/fake-lsp-query.log", std::ios::app) << message.dump() << "\n";
}

[[noreturn]] void query_conversation(const std::string& scenario)
{
    std::string opened_uri;
    for (;;) {
        auto message = read_request();
        if (message.is_null())
            std::exit(0);
        log_message(message);
        auto method = message.value("method", std::string());
        if (method == "initialize") {
            if (scenario == "query-wait") {
                std::ofstream(temporary_folder() + "/fake-lsp-initializing") << "1";
                while (::access((temporary_folder() + "/fake-lsp-go").c_str(), F_OK) != 0)
                    ::usleep(20000);
            }
            json capabilities { { "definitionProvider", true }, { "hoverProvider", true }, { "referencesProvider", true },
                { "documentSymbolProvider", true } };
            if (scenario == "query-utf8")
                capabilities["positionEncoding"] = "utf-8";
            send(json { { "id", message["id"] }, { "jsonrpc", "2.0" }, { "result", { { "capabilities", capabilities } } } }.dump());
        } else if (method == "textDocument/didOpen") {
            opened_uri = message["params"]["textDocument"]["uri"].get<std::string>();
        } else if (method == "shutdown") {
            if (scenario != "query-no-shutdown")
                send(json { { "id", message["id"] }, { "jsonrpc", "2.0" }, { "result", nullptr } }.dump());
        } else if (method == "exit") {
            std::exit(0);
        } else if (method.starts_with("textDocument/")) {
            if (scenario == "query-hang")
                continue;
            if (scenario.starts_with("query-notes-")) {
                int count = std::stoi(scenario.substr(12));
                for (int i = 0; i < count; ++i)
                    send(R"({"jsonrpc":"2.0","method":"$/progress","params":{"token":"t","value":{"kind":"report"}}})");
            }
            if (scenario == "query-apply-edit")
                send(R"({"id":"edit-1","jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{"changes":{}}}})");
            if (scenario == "query-configuration")
                send(R"({"id":7,"jsonrpc":"2.0","method":"workspace/configuration","params":{"items":[{"section":"rust-analyzer"},)"
                     R"({"section":"rust-analyzer.cargo.buildScripts"},{"section":"pyright"},{"scopeUri":"file:///x"}]}})");
            if (scenario == "query-string-id")
                send(json { { "id", std::to_string(message["id"].get<int>()) }, { "jsonrpc", "2.0" }, { "result", nullptr } }.dump());
            if (scenario == "query-method-number") {
                send(json { { "id", message["id"] }, { "jsonrpc", "2.0" }, { "method", 7 }, { "result", nullptr } }.dump());
                continue;
            }
            if (scenario == "query-error") {
                std::string text;
                for (int i = 0; i < 600; ++i)
                    text += "\xc3\xa9";
                send(json { { "id", message["id"] }, { "jsonrpc", "2.0" }, { "error", { { "code", -32603 }, { "message", text } } } }.dump());
                continue;
            }
            json range { { "end", { { "character", 3 }, { "line", 0 } } }, { "start", { { "character", 0 }, { "line", 0 } } } };
            json location { { "range", range }, { "uri", opened_uri } };
            json result = method == "textDocument/references" ? json::array({ location }) : location;
            send(json { { "id", message["id"] }, { "jsonrpc", "2.0" }, { "result", result } }.dump());
        }
    }
}

int main(int argc, char** argv)
{
    std::string scenario = argc > 1 ? argv[1] : "answer";
    if (scenario.starts_with("query-"))
        query_conversation(scenario);
    auto request = read_request();
    record(request);
    if (scenario == "exit")
        return 3;
    const std::string answer = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"hoverProvider":true}}})";
    if (scenario == "answer") {
        send(answer);
    } else if (scenario == "log-then-answer") {
        send(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"starting"}})");
        send(answer);
    } else if (scenario == "error") {
        send(R"({"id":1,"jsonrpc":"2.0","error":{"code":-32603,"message":"no"}})");
    } else if (scenario == "flood") {
        for (int i = 0; i < 32; ++i)
            send(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"busy"}})");
    } else if (scenario == "oversized-header") {
        std::string header = "X-Filler: " + std::string(5000, 'a');
        (void)!::write(1, header.data(), header.size());
    } else if (scenario == "two-lengths") {
        std::string message = "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}";
        (void)!::write(1, message.data(), message.size());
    } else if (scenario == "child") {
        auto pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::ofstream(temporary_folder() + "/fake-lsp-child.pid") << pid;
    }
    hang();
}
