// The floors of the bridge benchmark, a program linked with nothing of the application:
// "--relay <port>" posts each line of standard input to a loopback server over one kept
// connection and prints the answer as a JSON-RPC result; "--initialize" answers one
// `initialize` line as the bridge frames it.
#include <cstdlib>
#include <iostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The floor's relay child: each line from standard input posted to the server, its answer printed.
int floor_relay(int port)
{
    int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    int one = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string request = "POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(line.size()) + "\r\n\r\n" + line;
        ::write(connection, request.data(), request.size());
        std::string response;
        char buffer[65536];
        for (;;) {
            auto got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0)
                return 1;
            response.append(buffer, static_cast<std::size_t>(got));
            auto end = response.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            auto size = std::stoul(response.substr(response.find("Content-Length: ") + 16));
            if (response.size() >= end + 4 + size) {
                auto id = json::parse(line)["id"];
                json answer { { "jsonrpc", "2.0" }, { "id", id }, { "result", json::parse(response.substr(end + 4, size)) } };
                std::cout << answer.dump() << '\n' << std::flush;
                break;
            }
        }
    }
    return 0;
}

// The floor of the start: answers one `initialize` line as the bridge frames it.
int floor_initialize()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return 1;
    auto id = json::parse(line)["id"];
    json answer { { "jsonrpc", "2.0" }, { "id", id },
        { "result", { { "protocolVersion", "2025-11-25" }, { "capabilities", { { "tools", json::object() } } },
                        { "serverInfo", { { "name", "tavrin_agents" }, { "version", "1" } } } } } };
    std::cout << answer.dump() << '\n' << std::flush;
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--relay")
        return floor_relay(std::atoi(argv[2]));
    if (argc == 2 && std::string(argv[1]) == "--initialize")
        return floor_initialize();
    std::cerr << "usage: bridge_bench_floor --relay <port> | --initialize\n";
    return 2;
}
