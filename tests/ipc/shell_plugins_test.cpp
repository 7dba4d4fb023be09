/*
 * Sends shell operations through ShellPlugins::handle as the window main and checks the answers,
 * which are either JSON or an error text. The fixture builds the plugins from the grants, an event
 * hub with a recording sink and the updater group; call then runs one operation and insists on
 * exactly one answer. The tests follow a request through its stages: argument shape, member types
 * and ranges, the operation itself, and what happens when its handler throws. Error texts are
 * compared in full, so rewording a message means changing it here too. Resources live in
 * resource_table(), which the tests and the operations share.
 */
#include "ipc/shell_plugins.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "desktop/updater/plugin.hpp"
#include "ipc/event_hub.hpp"

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;
using ShellAnswer = std::expected<json, std::string>;

// The shell's operations with the main window's grants and the updater's group. Every
// call made here answers before it would reach the desktop (no window, dialog or exit).
class ShellOperations : public ::testing::Test {
protected:
    ShellOperations()
    {
        grants = main_window_capabilities();
        // Lets main call an operation that exists only in these tests; the ones that use it add
        // the boom group themselves.
        grants.push_back({ "plugin:boom|now", { "main" }, true, {} });
        // The resolver knows only home, so the path tests do not depend on the directories of the
        // machine.
        plugins.emplace(ShellIdentity { "Tavrin Zedi", "1.2.3", "test.identifier",
                            [this](std::string_view kind) -> std::optional<std::filesystem::path> {
                                if (kind == "home")
                                    return home;
                                return std::nullopt;
                            } },
            grants, events);
        updater::UpdaterSettings settings;
        settings.public_key = app_context().updater.public_key;
        EXPECT_TRUE(updater::register_updater(*plugins, settings));
    }

    // The answers the reply received; these calls answer before handle returns.
    std::vector<ShellAnswer> answers(const std::string& operation, const json& arguments)
    {
        std::vector<ShellAnswer> received;
        // The lambda refers to a local vector, so this helper suits only operations that do not
        // keep the reply after handle returns.
        plugins->handle(operation, "main", arguments, [&](ShellAnswer answer) { received.push_back(std::move(answer)); });
        return received;
    }

    ShellAnswer call(const std::string& operation, const json& arguments)
    {
        auto received = answers(operation, arguments);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The substitute error below keeps front() off an empty vector.
        EXPECT_EQ(received.size(), 1u) << operation << " " << arguments.dump();
        return received.empty() ? ShellAnswer(std::unexpected("no answer")) : received.front();
    }

    // A success becomes text too, so a test that expected an error fails with the JSON that came
    // instead: json("1.2.3") reads answered "1.2.3".
    static std::string error_of(const ShellAnswer& answer) { return answer ? "answered " + answer->dump() : answer.error(); }

    std::filesystem::path home = "/home/tester";
    std::vector<json> deliveries;
    EventHub events { [this](std::string, std::string item) { deliveries.push_back(json::parse(item)); } };
    std::vector<CapabilityGrant> grants;
    // Optional because it is built in the constructor body, after the grants are filled. Being the
    // last member, it is destroyed first, before the hub and grants it was given.
    std::optional<ShellPlugins> plugins;
};

TEST_F(ShellOperations, every_operation_refuses_arguments_that_are_not_an_object)
{
    // Paired by index with described. Null is absent because it counts as no arguments:
    // plugin:app|version answers to it further down.
    const json shapes[] = { json::array({ 1 }), json("7"), json(5), json(true) };
    const std::string described[] = { "a sequence", "a string", "integer `5`", "boolean `true`" };
    // Uses a fresh list and not the fixture's grants, which also hold the boom operation that has
    // no handler in this test. A newly granted operation is held to the same rule without a change
    // here.
    for (const auto& grant : main_window_capabilities()) {
        for (std::size_t i = 0; i < std::size(shapes); ++i) {
            // The link's scope is checked before the arguments are read.
            std::string expected = grant.operation == "plugin:opener|open_url"
                ? "Not allowed to open url "
                : fmt::format("invalid args `arguments` for command `{}`: invalid type: {}, expected a map",
                      grant.operation, described[i]);
            EXPECT_EQ(error_of(call(grant.operation, shapes[i])), expected) << shapes[i].dump();
        }
    }
}

TEST_F(ShellOperations, members_of_the_wrong_type_or_range_answer_the_decoders_sentence)
{
    struct Case {
        std::string operation;
        json arguments;
        // Where the member sits, as the answer names it: options.filters[0] for an element of a
        // nested list, but plain paths for a wrong element of paths.
        std::string key;
        // The decoder's sentence after the command name; for a missing key it names the command a
        // second time.
        std::string reason;
    };
    // A u32 runs from 0 to 4294967295. So -1 and 4294967296 have the right type and get invalid
    // value, while 1.5 and "7" get invalid type; numbers in text are not converted. Dialog and
    // notification members are read both inside options and at the top level, and the key follows
    // the place: options.title or title.
    const Case cases[] = {
        { "plugin:resources|close", json::object(), "rid", "command plugin:resources|close missing required key rid" },
        { "plugin:resources|close", { { "rid", "7" } }, "rid", "invalid type: a string, expected u32" },
        { "plugin:resources|close", { { "rid", -1 } }, "rid", "invalid value: integer `-1`, expected u32" },
        { "plugin:resources|close", { { "rid", 4294967296u } }, "rid", "invalid value: integer `4294967296`, expected u32" },
        { "plugin:resources|close", { { "rid", 1.5 } }, "rid", "invalid type: floating point `1.5`, expected u32" },
        { "plugin:dialog|open", { { "options", { { "multiple", "yes" } } } }, "options.multiple", "invalid type: a string, expected a boolean" },
        { "plugin:dialog|open", { { "options", 5 } }, "options", "invalid type: integer `5`, expected a map" },
        { "plugin:dialog|open", { { "directory", 1 } }, "directory", "invalid type: integer `1`, expected a boolean" },
        { "plugin:dialog|open", { { "options", { { "filters", "txt" } } } }, "options.filters", "invalid type: a string, expected a sequence" },
        { "plugin:dialog|open", { { "options", { { "filters", { 1 } } } } }, "options.filters[0]", "invalid type: integer `1`, expected a map" },
        { "plugin:dialog|open", { { "options", { { "filters", { { { "name", "Text" }, { "extensions", "txt" } } } } } } },
            "options.filters[0].extensions", "invalid type: a string, expected a sequence" },
        { "plugin:dialog|save", { { "options", { { "defaultPath", 7 } } } }, "options.defaultPath", "invalid type: integer `7`, expected a string" },
        { "plugin:dialog|save", { { "title", json::array() } }, "title", "invalid type: a sequence, expected a string" },
        { "plugin:dialog|message", { { "message", false } }, "message", "invalid type: boolean `false`, expected a string" },
        { "plugin:dialog|message", { { "okButtonLabel", json::object() } }, "okButtonLabel", "invalid type: a map, expected a string" },
        { "plugin:event|listen", { { "event", 5 }, { "handler", 1 } }, "event", "invalid type: integer `5`, expected a string" },
        { "plugin:event|listen", { { "event", "e" }, { "handler", "x" } }, "handler", "invalid type: a string, expected u32" },
        { "plugin:event|listen", { { "event", "e" }, { "handler", -2 } }, "handler", "invalid value: integer `-2`, expected u32" },
        { "plugin:event|listen", { { "event", "e" } }, "handler", "command plugin:event|listen missing required key handler" },
        { "plugin:event|listen", { { "event", "e" }, { "handler", 1 }, { "target", "Any" } }, "target", "invalid type: a string, expected a map" },
        { "plugin:event|listen", { { "event", "e" }, { "handler", 1 }, { "target", { { "kind", 1 } } } }, "target.kind", "invalid type: integer `1`, expected a string" },
        { "plugin:event|unlisten", { { "event", "e" }, { "eventId", "3" } }, "eventId", "invalid type: a string, expected u32" },
        { "plugin:event|unlisten", { { "event", "e" }, { "eventId", 4294967296u } }, "eventId", "invalid value: integer `4294967296`, expected u32" },
        { "plugin:event|emit", json::object(), "event", "command plugin:event|emit missing required key event" },
        { "plugin:event|emit_to", { { "event", "e" }, { "target", 5 } }, "target", "invalid type: integer `5`, expected a map" },
        { "plugin:event|emit_to", { { "event", "e" }, { "target", { { "label", true } } } }, "target.label", "invalid type: boolean `true`, expected a string" },
        { "plugin:window|inner_size", { { "label", 5 } }, "label", "invalid type: integer `5`, expected a string" },
        { "plugin:window|destroy", { { "label", json::array() } }, "label", "invalid type: a sequence, expected a string" },
        { "plugin:path|join", { { "paths", "a" } }, "paths", "invalid type: a string, expected a sequence" },
        { "plugin:path|resolve", { { "paths", { "a", 1 } } }, "paths", "invalid type: integer `1`, expected a string" },
        { "plugin:path|basename", { { "path", "a.txt" }, { "ext", 1 } }, "ext", "invalid type: integer `1`, expected a string" },
        { "plugin:path|dirname", { { "path", json::object() } }, "path", "invalid type: a map, expected a string" },
        { "plugin:path|resolve_directory", { { "directory", 1 } }, "directory", "invalid type: integer `1`, expected a string" },
        { "plugin:opener|reveal_item_in_dir", { { "paths", { 1 } } }, "paths", "invalid type: integer `1`, expected a string" },
        { "plugin:opener|reveal_item_in_dir", { { "path", 5 } }, "path", "invalid type: integer `5`, expected a string" },
        { "plugin:notification|notify", { { "options", "x" } }, "options", "invalid type: a string, expected a map" },
        { "plugin:notification|notify", { { "options", { { "title", 5 } } } }, "options.title", "invalid type: integer `5`, expected a string" },
        { "plugin:notification|show", { { "body", json::array() } }, "body", "invalid type: a sequence, expected a string" },
        { "plugin:updater|check", { { "timeout", "5" } }, "timeout", "invalid type: a string, expected u32" },
        { "plugin:updater|check", { { "timeout", -5 } }, "timeout", "invalid value: integer `-5`, expected u32" },
        { "plugin:updater|download", { { "rid", "1" } }, "rid", "invalid type: a string, expected u32" },
        { "plugin:updater|download", { { "rid", 1 }, { "onEvent", 5 } }, "onEvent", "invalid type: integer `5`, expected a string" },
        { "plugin:updater|download_and_install", { { "rid", 1.5 } }, "rid", "invalid type: floating point `1.5`, expected u32" },
        { "plugin:updater|install", { { "updateRid", true }, { "bytesRid", 1 } }, "updateRid", "invalid type: boolean `true`, expected u32" },
        { "plugin:updater|install", { { "updateRid", 1 } }, "bytesRid", "command plugin:updater|install missing required key bytesRid" },
    };
    // The parts join up, quoting aside, as in: invalid args rid for command
    // plugin:resources|close: command plugin:resources|close missing required key rid.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call(c.operation, c.arguments)),
            fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.operation, c.reason))
            << c.arguments.dump();
    }
    // The link's scope is checked first: a link that is not text is not allowed.
    EXPECT_EQ(error_of(call("plugin:opener|open_url", { { "url", 5 } })), "Not allowed to open url ");
}

TEST_F(ShellOperations, well_formed_arguments_are_read_as_before)
{
    EXPECT_EQ(call("plugin:app|version", nullptr), json("1.2.3"));
    EXPECT_EQ(call("plugin:path|join", { { "paths", { "a", "b" } } }), json("a/b"));
    EXPECT_EQ(call("plugin:path|basename", { { "path", "/x/notes.txt" }, { "ext", ".txt" } }), json("notes"));
    // A null ext must not be taken as a member of the wrong type.
    EXPECT_EQ(call("plugin:path|extname", { { "path", "/x/notes.txt" }, { "ext", nullptr } }), json("txt"));
    EXPECT_EQ(call("plugin:path|resolve_directory", { { "directory", "home" }, { "path", "docs" } }), json("/home/tester/docs"));
    // The empty name has the right type, so it passes decoding and is refused by the operation in
    // its own words, without the invalid args prefix.
    EXPECT_EQ(error_of(call("plugin:event|listen", { { "event", "" }, { "handler", 1 } })), "An event name is required.");

    auto listener = call("plugin:event|listen", { { "event", "e" }, { "handler", 4 }, { "target", { { "kind", "Window" }, { "label", "main" } } } });
    ASSERT_TRUE(listener) << listener.error();
    // emit_to takes its target as a bare label or as an object; both reach the listener, hence two
    // deliveries. The second leaves the payload out, which is allowed.
    EXPECT_EQ(call("plugin:event|emit_to", { { "event", "e" }, { "target", "main" }, { "payload", 1 } }), json(nullptr));
    EXPECT_EQ(call("plugin:event|emit_to", { { "event", "e" }, { "target", { { "kind", "Window" }, { "label", "main" } } } }), json(nullptr));
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0]["payload"], 1);
    EXPECT_EQ(call("plugin:event|unlisten", { { "event", "e" }, { "eventId", *listener } }), json(nullptr));
    EXPECT_FALSE(events.has_listener("main", "e"));

    // Closing removes the entry, so the second close is refused and the updater finds nothing
    // under the same id.
    auto rid = resource_table().add(std::make_shared<int>(1));
    EXPECT_EQ(call("plugin:resources|close", { { "rid", rid } }), json(nullptr));
    EXPECT_EQ(error_of(call("plugin:resources|close", { { "rid", rid } })), "The resource is not open.");
    EXPECT_EQ(error_of(call("plugin:updater|download", { { "rid", rid } })),
        "The update is no longer available. Check for updates again.");
}

TEST_F(ShellOperations, a_resource_answers_only_as_the_type_it_was_added_with)
{
    auto rid = resource_table().add(std::make_shared<int>(7));
    ASSERT_TRUE(resource_table().get<int>(rid));
    EXPECT_EQ(*resource_table().get<int>(rid), 7);
    // The stored type has to match the one asked for; an int is not handed out as a string.
    EXPECT_FALSE(resource_table().get<std::string>(rid));
    EXPECT_FALSE(resource_table().get<int>(rid + 1000));

    // The updater takes it for none of its own.
    EXPECT_EQ(error_of(call("plugin:updater|download", { { "rid", rid } })),
        "The update is no longer available. Check for updates again.");
    // Both ids lead to the int, and the answer is the sentence about the downloaded update, not
    // the one download gives.
    EXPECT_EQ(error_of(call("plugin:updater|install", { { "updateRid", rid }, { "bytesRid", rid } })),
        "The downloaded update is no longer available. Download it again.");

    // Closing does not ask for the type.
    EXPECT_EQ(call("plugin:resources|close", { { "rid", rid } }), json(nullptr));
    EXPECT_FALSE(resource_table().get<int>(rid));
}

TEST_F(ShellOperations, an_exception_becomes_the_error_answer_given_once)
{
    // The handler gets the part after the bar, now, while error answers carry the full
    // plugin:boom|now.
    plugins->add_group("boom", [](std::string_view name, const std::string&, const json& arguments, ShellPlugins::Reply reply) {
        EXPECT_EQ(name, "now");
        // Replies and then still throws broken. call accepts exactly one answer, so the error
        // after the reply has to be dropped.
        if (arguments.value("answerFirst", false))
            reply(json("first"));
        // An int is no std::exception and has no what(), so the answer ends without a reason.
        if (arguments.value("plain", false))
            throw 7;
        throw std::runtime_error("broken");
    });
    EXPECT_EQ(error_of(call("plugin:boom|now", json::object())), "Command plugin:boom|now failed: broken");
    EXPECT_EQ(error_of(call("plugin:boom|now", { { "plain", true } })), "Command plugin:boom|now failed.");
    EXPECT_EQ(call("plugin:boom|now", { { "answerFirst", true } }), json("first"));

    // A reply that fails to deliver ends there.
    EXPECT_NO_THROW(plugins->handle("plugin:app|version", "main", json::object(),
        [](ShellAnswer) { throw std::runtime_error("the page went away"); }));
}

TEST_F(ShellOperations, work_that_answers_later_is_guarded_too)
{
    // Stands for work that finishes later: the reply is moved out of the handler and used after
    // handle has returned.
    ShellPlugins::Reply kept;
    plugins->add_group("boom", [&kept](std::string_view, const std::string&, const json&, ShellPlugins::Reply reply) {
        kept = std::move(reply);
    });
    std::vector<ShellAnswer> received;
    plugins->handle("plugin:boom|now", "main", json::object(), [&](ShellAnswer answer) { received.push_back(std::move(answer)); });
    ASSERT_TRUE(received.empty());
    // run_guarded turns the exception into the same error answer that handle gives for one thrown
    // in the handler.
    run_guarded("plugin:boom|now", kept, [] { throw std::out_of_range("late"); });
    // The reply is already used, so this second answer must not reach received.
    run_guarded("plugin:boom|now", kept, [&] { kept(json("again")); });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(error_of(received.front()), "Command plugin:boom|now failed: late");
}

}
}
