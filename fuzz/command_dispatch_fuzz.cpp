// Feeds arbitrary calls through argument parsing, the release-QA gate, the exact name
// lookup and argument decoding. Input: one byte selecting the gate, the command name up
// to the first line break, then the JSON text of the arguments.
#include <cstdint>
#include <future>
#include <map>
#include <string_view>

#include "base/async_runtime.hpp"
#include "ipc/command_handler.hpp"
#include "release_qa/command_gate.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"

using namespace tavrin_vazi_lib;
using nlohmann::json;

namespace {

// Reads every kind of parameter the decoder offers.
CommandResult decode_everything(const CommandInvocation& invocation)
{
    json seen = json::object();
    if (auto text = invocation.optional<std::string>("text"); text && *text)
        seen["text"] = **text;
    if (auto flag = invocation.optional<bool>("flag"); flag && *flag)
        seen["flag"] = **flag;
    if (auto number = invocation.optional<std::int64_t>("number"); number && *number)
        seen["number"] = **number;
    if (auto small = invocation.optional<std::uint8_t>("small"); small && *small)
        seen["small"] = **small;
    if (auto ratio = invocation.optional<double>("ratio"); ratio && *ratio)
        seen["ratio"] = **ratio;
    if (auto list = invocation.optional<std::vector<std::string>>("list"); list && *list)
        seen["list"] = **list;
    if (auto map = invocation.optional<std::map<std::string, std::int32_t>>("map"); map && *map)
        seen["map"] = **map;
    auto required = invocation.required<std::string>("stage");
    if (!required)
        return std::unexpected(required.error());
    seen["stage"] = *required;
    return seen;
}

struct Fixture {
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
    AsyncRuntime runtime { 1, 1 };

    Fixture()
    {
        registry->add_direct("startup_failed", decode_everything);
        registry->add_task("state_read", [](CommandInvocation invocation) -> boost::asio::awaitable<CommandResult> {
            co_return decode_everything(invocation);
        });
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    if (size == 0)
        return 0;
    auto gate = (data[0] & 1) ? CommandGate(release_qa_gate_answer) : CommandGate();
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto line_end = rest.find('\n');
    std::string name(rest.substr(0, line_end));
    std::string_view arguments_text = line_end == std::string_view::npos ? std::string_view("{}") : rest.substr(line_end + 1);

    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    CommandResponder responder([&answer](CommandResult result) { answer.set_value(std::move(result)); });
    auto arguments = parse_arguments(name, arguments_text);
    if (!arguments) {
        responder.respond(std::unexpected(arguments.error()));
    } else {
        CommandHandler handler(fixture.state, fixture.registry, gate, &fixture.runtime);
        handler.handle_or_not_found(CommandCall { name, "main", std::move(*arguments), std::move(responder) });
    }
    auto result = future.get();
    // Every answer must be sendable to the page: valid UTF-8 JSON text.
    if (result) {
        if (auto* value = std::get_if<json>(&*result))
            (void)value->dump();
    } else {
        (void)json(result.error()).dump();
    }
    return 0;
}
