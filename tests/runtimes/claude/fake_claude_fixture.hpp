#pragma once

#include <csignal>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/claude/claude_turn.hpp"
#include "runtimes/common/runtime_line_reader.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

inline const std::string fake_claude = std::string(TAVRIN_FAKES_DIR) + "/fake_claude";

/// A turn of the fake claude playing `scenario`, its output reader as the Claude turn
/// uses it (no exit watch), and the fake's log.
struct FakeClaudeTurn {
    std::filesystem::path log;
    std::shared_ptr<tavrin_vazi_lib::ClaudeTurn> turn;
    std::unique_ptr<tavrin_vazi_lib::RuntimeLineReader> reader;
    std::optional<tavrin_vazi_lib::process::Child::Pipe> standard_error;

    /// The log's entries of one kind ("argv", "stdin", ...), in order.
    std::vector<nlohmann::json> logged(const std::string& kind) const
    {
        std::vector<nlohmann::json> found;
        if (!std::filesystem::exists(log))
            return found;
        std::istringstream lines(read_file(log));
        std::string line;
        while (std::getline(lines, line)) {
            auto entry = nlohmann::json::parse(line);
            if (entry.contains(kind))
                found.push_back(entry[kind]);
        }
        return found;
    }
};

/// Starts `command` as a Claude turn's child, with the turn record and reader it gets.
inline boost::asio::awaitable<FakeClaudeTurn> start_claude_turn_process(tavrin_vazi_lib::process::Command command,
    std::filesystem::path log, std::chrono::milliseconds cutoff = std::chrono::milliseconds(2000), std::size_t max_line_bytes = 64u << 20)
{
    namespace tv = tavrin_vazi_lib;
    // As the application does: a write to a child that has gone fails instead of killing the tests.
    std::signal(SIGPIPE, SIG_IGN);
    command.standard_input = tv::process::Stdio::Pipe;
    auto executor = co_await boost::asio::this_coro::executor;
    auto child = tv::process::Child::spawn(command, executor);
    if (!child)
        throw std::runtime_error(child.error());
    auto input = child->take_stdin();
    auto output = std::move(*child->take_stdout());
    auto standard_error = child->take_stderr();
    std::optional<std::uint32_t> pid;
    if (auto id = child->id())
        pid = static_cast<std::uint32_t>(*id);
    auto shared = tv::SharedChild::make(std::move(*child));
    FakeClaudeTurn started;
    started.log = std::move(log);
    started.turn = std::make_shared<tv::ClaudeTurn>("turn-1", std::nullopt, shared, pid, std::move(input), cutoff);
    tv::RuntimeLineReader::Limits limits;
    limits.watch_exit = false;
    limits.max_line_bytes = max_line_bytes;
    started.reader = std::make_unique<tv::RuntimeLineReader>(std::move(output), shared, 8192, limits);
    started.standard_error = std::move(standard_error);
    co_return started;
}

/// The fake claude playing `scenario` as a turn's child.
inline boost::asio::awaitable<FakeClaudeTurn> start_fake_claude(const std::filesystem::path& folder,
    const std::vector<nlohmann::json>& scenario, std::chrono::milliseconds cutoff = std::chrono::milliseconds(2000),
    std::size_t max_line_bytes = 64u << 20)
{
    std::string steps;
    for (const auto& step : scenario)
        steps += step.dump() + "\n";
    write_file(folder / "scenario.jsonl", steps);
    tavrin_vazi_lib::process::Command command(fake_claude, { "--output-format", "stream-json" });
    command.env("FAKE_CLAUDE_SCENARIO", (folder / "scenario.jsonl").string());
    command.env("FAKE_CLAUDE_LOG", (folder / "log.jsonl").string());
    auto started = start_claude_turn_process(std::move(command), folder / "log.jsonl", cutoff, max_line_bytes);
    co_return co_await std::move(started);
}

/// The lines the reader still has, up to the end of the output.
inline boost::asio::awaitable<std::vector<std::string>> remaining_lines(tavrin_vazi_lib::RuntimeLineReader& reader)
{
    std::vector<std::string> lines;
    for (;;) {
        auto line = co_await reader.next_line(std::nullopt);
        if (line.kind != tavrin_vazi_lib::RuntimeLine::Kind::Line)
            co_return lines;
        lines.push_back(line.text);
    }
}

}
