// Stands in for the Cursor agent ("agent"). Every run appends a line to FAKE_CURSOR_LOG
// when it is set: its process id and arguments, tab-separated.
//   acp                  the Agent Client Protocol server (fake_cursor_agent_acp.cpp)
//   status --format json the account status, by FAKE_CURSOR_STATUS:
//                          unset       signed in when FAKE_CURSOR_HOME holds "signed-in",
//                                      else signed out
//                          output:TEXT TEXT as it is
//                          exit:N      nothing, exit status N
//                          bytes:N     a signed-out record padded with blanks to N bytes
//                          hang        nothing, never ends
//                        after waiting FAKE_CURSOR_STATUS_DELAY_MS milliseconds when set
//   login                marks FAKE_CURSOR_HOME signed in
//   -p --output-format json … a one-shot helper run: reads its prompt to the end, then prints
//                          one result line whose "result" is {"title": …} (the text after
//                          "TITLE:" in the prompt, up to an escaped line feed or quote, else
//                          "Fake helper title"), by FAKE_CURSOR_PRINT:
//                            unset       that answer, exit 0
//                            exit:N      "error: sign in required" on standard error, exit N
//                            flood       300,000 bytes of output, exit 0
//                            grandchild  the answer, leaving a child that holds the output
//                                        open for a minute
//                            hang        never ends
//                            no-read     never reads its input, never ends
//                            inspect     a run-discovery answer that asks to list the
//                                        project instead of answering, exit 0
//                          FAKE_CURSOR_CONFIG_COPY names a file that gets the isolated
//                          "cli-config.json" it was given (CURSOR_CONFIG_DIR).
#include "fake_cursor_agent.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view signed_in_record
    = R"({"status":"authenticated","isAuthenticated":true,"hasAccessToken":true,"hasRefreshToken":true,)"
      R"("userInfo":{"email":"fake.user@example.com","userId":"fake-user"}})";
constexpr std::string_view signed_out_record
    = R"({"status":"unauthenticated","isAuthenticated":false,"hasAccessToken":false,"hasRefreshToken":false})";

void log_run(int argc, char** argv)
{
    const char* log = std::getenv("FAKE_CURSOR_LOG");
    if (log == nullptr)
        return;
    std::string line = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i)
        line += std::string("\t") + argv[i];
    line += "\n";
    // One write per line, so lines of runs that meet never mix.
    FILE* out = std::fopen(log, "a");
    if (out == nullptr)
        return;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
}

std::string marker_path()
{
    const char* home = std::getenv("FAKE_CURSOR_HOME");
    return home ? std::string(home) + "/signed-in" : std::string();
}

bool write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(1, bytes.data(), bytes.size());
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int status()
{
    if (const char* delay = std::getenv("FAKE_CURSOR_STATUS_DELAY_MS"))
        ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    std::string_view scenario = std::getenv("FAKE_CURSOR_STATUS") ? std::getenv("FAKE_CURSOR_STATUS") : "";
    if (scenario.empty()) {
        auto marker = marker_path();
        bool signed_in = !marker.empty() && ::access(marker.c_str(), F_OK) == 0;
        return write_all(std::string(signed_in ? signed_in_record : signed_out_record) + "\n") ? 0 : 1;
    }
    if (scenario.starts_with("output:"))
        return write_all(scenario.substr(7)) ? 0 : 1;
    if (scenario.starts_with("exit:"))
        return std::atoi(std::string(scenario.substr(5)).c_str());
    if (scenario.starts_with("bytes:")) {
        auto size = static_cast<std::size_t>(std::atol(std::string(scenario.substr(6)).c_str()));
        std::string output(signed_out_record);
        if (output.size() < size)
            output.append(size - output.size(), ' ');
        return write_all(output) ? 0 : 1;
    }
    if (scenario == "hang") {
        for (;;)
            ::pause();
    }
    return 9;
}

std::string read_all_input()
{
    std::string input;
    char buffer[8192];
    for (;;) {
        auto got = ::read(0, buffer, sizeof buffer);
        if (got <= 0)
            break;
        input.append(buffer, static_cast<std::size_t>(got));
    }
    return input;
}

int print_answer()
{
    if (const char* scenario = std::getenv("FAKE_CURSOR_PRINT"); scenario && std::string_view(scenario) == "no-read") {
        for (;;)
            ::pause();
    }
    std::string input = read_all_input();
    if (const char* copy = std::getenv("FAKE_CURSOR_CONFIG_COPY")) {
        const char* folder = std::getenv("CURSOR_CONFIG_DIR");
        std::ifstream config(std::string(folder ? folder : "") + "/cli-config.json");
        std::ofstream(copy) << config.rdbuf();
    }
    std::string title = "Fake helper title";
    if (auto marker = input.find("TITLE:"); marker != std::string::npos) {
        auto begin = marker + 6;
        auto end = begin;
        while (end < input.size() && input[end] != '"' && input.compare(end, 2, "\\n") != 0)
            ++end;
        title = input.substr(begin, end - begin);
    }
    std::string_view scenario = std::getenv("FAKE_CURSOR_PRINT") ? std::getenv("FAKE_CURSOR_PRINT") : "";
    if (scenario.starts_with("exit:")) {
        std::fputs("error: sign in required\n", stderr);
        return std::atoi(std::string(scenario.substr(5)).c_str());
    }
    if (scenario == "flood")
        return write_all(std::string(300'000, 'x')) ? 0 : 1;
    if (scenario == "hang") {
        for (;;)
            ::pause();
    }
    if (scenario == "inspect") {
        return write_all(R"({"type":"result","subtype":"success","is_error":false,"result":"{\"command\":\"\",\"label\":\"Looking\",)"
                         R"(\"explanation\":\"Listing first\",\"inspect\":[{\"operation\":\"list\",\"path\":\".\"}]}","session_id":"fake"})"
                         "\n")
            ? 0
            : 1;
    }
    // The title is plain text from the test: no character needs escaping.
    std::string answer = R"({"type":"result","subtype":"success","is_error":false,"result":"{\"title\":\")" + title
        + R"(\"}","session_id":"fake","usage":{"inputTokens":40,"outputTokens":6,"cacheReadTokens":0,"cacheWriteTokens":0}})" + "\n";
    if (scenario == "grandchild" && ::fork() == 0) {
        ::sleep(60);
        ::_exit(0);
    }
    return write_all(answer) ? 0 : 1;
}

int login()
{
    auto marker = marker_path();
    if (marker.empty())
        return 2;
    std::ofstream(marker) << "signed in\n";
    return 0;
}

}

int main(int argc, char** argv)
{
    log_run(argc, argv);
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "acp")
        return run_fake_cursor_acp(argc, argv);
    if (command == "status" && argc == 4 && std::string_view(argv[2]) == "--format" && std::string_view(argv[3]) == "json")
        return status();
    if (command == "login" && argc == 2)
        return login();
    if (command == "-p" && argc > 3 && std::string_view(argv[2]) == "--output-format" && std::string_view(argv[3]) == "json")
        return print_answer();
    std::fprintf(stderr, "fake agent: unknown command\n");
    return 2;
}
