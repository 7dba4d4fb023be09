// Feeds arbitrary calls through argument parsing, the release-QA gate, the exact name
// lookup and argument decoding, and the shell's own operations through their grant check
// and argument decoding against a desktop that answers nothing (null_platform.cpp).
// Input: one flags byte, the call's name up to the first line break, then the JSON text of
// the arguments (none: "{}"). Flags: bit 0 puts the release-QA gate before the commands;
// bit 1 withholds the grant of a shell operation ("plugin:<group>|<operation>"), which is
// otherwise granted to the calling window "main".
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string_view>

#include "base/async_runtime.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_plugins.hpp"
#include "release_qa/command_gate.hpp"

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
    // Any JSON value, copied into the answer and printed back, as the store's commands do.
    if (auto value = invocation.optional<json>("value"); value && *value)
        seen["value"] = **value;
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

// Every answer must be sendable to the page: valid UTF-8 JSON text.
void check_sendable(const json& value)
{
    (void)json::parse(value.dump());
}

// Runs a shell operation as the shell does: empty arguments read as "{}", a parse failure
// is answered, and the operation answers exactly once (here, at once: nothing waits for
// the desktop).
void run_shell_operation(const std::string& operation, std::string_view arguments_text, bool granted)
{
    std::optional<std::expected<json, std::string>> answer;
    auto keep = [&answer](std::expected<json, std::string> result) {
        if (answer)
            std::abort();
        answer = std::move(result);
    };
    auto arguments = arguments_text.empty() ? json::object() : parse_arguments(operation, arguments_text);
    if (!arguments) {
        keep(std::unexpected(arguments.error()));
    } else {
        std::vector<CapabilityGrant> grants;
        if (granted) {
            CapabilityGrant grant { operation, { "main" }, true, {} };
            if (operation == "plugin:opener|open_url")
                grant.allowed = { "mailto:*", "https://*" };
            grants.push_back(std::move(grant));
        }
        EventHub events([](std::string, std::string) {});
        ShellIdentity identity { "Fuzz", "1.0.0", "fuzz.identifier", [](std::string_view kind) -> std::optional<std::filesystem::path> {
                                    if (kind == "home")
                                        return std::filesystem::path("/home/fuzz");
                                    return std::nullopt;
                                } };
        ShellPlugins plugins(std::move(identity), std::move(grants), events);
        plugins.handle(operation, "main", *arguments, keep);
    }
    if (!answer)
        std::abort();
    check_sendable(*answer ? **answer : json(answer->error()));
}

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
    if (name.starts_with("plugin:")) {
        run_shell_operation(name, arguments_text, (data[0] & 2) == 0);
        return 0;
    }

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
    if (result) {
        if (auto* value = std::get_if<json>(&*result))
            check_sendable(*value);
    } else {
        check_sendable(json(result.error()));
    }
    return 0;
}
