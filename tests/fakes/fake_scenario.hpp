#pragma once

// The scenario reader the fake agents share: a log of JSON lines (what the fake was given and
// read), a scenario of JSON lines (its rules), and writing whole lines to standard output.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fake_scenario {

using json = nlohmann::json;

inline std::ofstream& log_file()
{
    static std::ofstream file;
    return file;
}

/// Opens the log named by the variable (appending), when it is set.
inline void open_log(const char* variable)
{
    if (const char* path = std::getenv(variable))
        log_file().open(path, std::ios::app);
}

inline void log(const json& entry)
{
    if (log_file().is_open()) {
        log_file() << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        log_file().flush();
    }
}

/// Logs {"argv":[…]}, {"pid":N}, {"cwd":"…"} and {"env":{…}}.
inline void log_start(int argc, char** argv)
{
    json arguments = json::array();
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    log({ { "argv", arguments } });
    log({ { "pid", ::getpid() } });
    std::error_code ignored;
    log({ { "cwd", std::filesystem::current_path(ignored).string() } });
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    log({ { "env", environment } });
}

/// The scenario's steps, one JSON value per non-empty line of the file the variable names.
inline std::vector<json> load(const char* variable)
{
    std::vector<json> scenario;
    if (const char* path = std::getenv(variable)) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
            if (!line.empty())
                scenario.push_back(json::parse(line));
    }
    return scenario;
}

/// Writes every byte to standard output, or ends the fake with status 3.
inline void write_all(const std::string& text, int fd = 1)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t wrote = ::write(fd, data, left);
        if (wrote <= 0)
            std::exit(3);
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

/// The text with every "${NAME}" replaced by that variable's value (empty when unset).
inline std::string with_environment(std::string text)
{
    for (auto open = text.find("${"); open != std::string::npos; open = text.find("${", open)) {
        auto close = text.find('}', open);
        if (close == std::string::npos)
            break;
        const char* value = std::getenv(text.substr(open + 2, close - open - 2).c_str());
        std::string replacement = value ? value : "";
        text.replace(open, close + 1 - open, replacement);
        open += replacement.size();
    }
    return text;
}

/// The value with every text "$id" replaced by `id` and variables expanded in other texts.
inline json substitute(json value, const json& id)
{
    if (value.is_string() && value.get<std::string>() == "$id")
        return id;
    if (value.is_string())
        return with_environment(value.get<std::string>());
    if (value.is_structured())
        for (auto& member : value)
            member = substitute(member, id);
    return value;
}

inline std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

}
