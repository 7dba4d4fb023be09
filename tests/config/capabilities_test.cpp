/*
 * Checks the grant lists that decide which plugin operations a window may call. Each list comes
 * from a builder, one for the main window and one for release QA, and check_capability judges an
 * operation, a window label and the call's arguments against it, answering success or the refusal
 * text. The tests pin the size of both lists, so adding or dropping a grant means changing a
 * number here. The wildcard matcher is tested on its own.
 */
#include "config/app_context.hpp"
#include "ipc/shell_plugins.hpp"
#include "release_qa/command_gate.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;

TEST(Capabilities, the_main_window_holds_119_grants_in_14_groups)
{
    auto grants = main_window_capabilities();
    EXPECT_EQ(grants.size(), 119u);
    std::set<std::string> groups;
    for (const auto& grant : grants) {
        EXPECT_EQ(grant.windows, std::vector<std::string> { "main" });
        EXPECT_TRUE(grant.local_only);
        // The text before the bar is the group: plugin:event|listen and plugin:event|emit_to both
        // count as plugin:event, and the set keeps one of each.
        groups.insert(grant.operation.substr(0, grant.operation.find('|')));
    }
    EXPECT_EQ(groups.size(), 14u);
}

TEST(Capabilities, checks_operation_window_and_url_scope)
{
    auto grants = main_window_capabilities();
    struct Case {
        std::string operation;
        std::string label;
        json arguments;
        std::string error;
    };
    // A wrong window and an ungranted operation get the same ACL sentence, while a granted
    // open_url with a refused address names that address. Without a url argument the sentence ends
    // after its blank, so a missing address is refused, not let through.
    const Case cases[] = {
        { "plugin:event|listen", "main", json::object(), "" },
        { "plugin:window|inner_size", "main", json::object(), "" },
        { "plugin:event|listen", "settings", json::object(), "Command plugin:event|listen not allowed by ACL" },
        { "plugin:window|set_size", "main", json::object(), "Command plugin:window|set_size not allowed by ACL" },
        { "plugin:window|set_position", "main", json::object(), "Command plugin:window|set_position not allowed by ACL" },
        { "plugin:shell|execute", "main", json::object(), "Command plugin:shell|execute not allowed by ACL" },
        { "plugin:opener|open_url", "main", json { { "url", "https://example.com/a" } }, "" },
        { "plugin:opener|open_url", "main", json { { "url", "http://example.com" } }, "" },
        { "plugin:opener|open_url", "main", json { { "url", "mailto:a@b.c" } }, "" },
        { "plugin:opener|open_url", "main", json { { "url", "tel:+123" } }, "" },
        { "plugin:opener|open_url", "main", json { { "url", "file:///etc/passwd" } }, "Not allowed to open url file:///etc/passwd" },
        { "plugin:opener|open_url", "main", json { { "url", "ftp://x" } }, "Not allowed to open url ftp://x" },
        { "plugin:opener|open_url", "main", json::object(), "Not allowed to open url " },
    };
    for (const auto& c : cases) {
        auto checked = check_capability(grants, c.operation, c.label, c.arguments);
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.operation << " " << c.arguments.dump();
        else
            EXPECT_EQ(checked ? std::string("allowed") : checked.error(), c.error) << c.operation;
    }
}

TEST(Capabilities, release_qa_leaves_eleven_operations)
{
    auto grants = release_qa_capabilities();
    EXPECT_EQ(grants.size(), 11u);
    EXPECT_TRUE(check_capability(grants, "plugin:window|close", "main", json::object()));
    EXPECT_TRUE(check_capability(grants, "plugin:event|emit_to", "main", json::object()));
    // open_url gets the ACL sentence here, not the url one, although no url is given: the
    // operation itself has no grant in this list.
    for (std::string_view refused : { "plugin:dialog|open", "plugin:notification|notify", "plugin:opener|open_url",
             "plugin:process|restart", "plugin:updater|check", "plugin:window|inner_size" })
        EXPECT_EQ(check_capability(grants, refused, "main", json::object()).error(),
            fmt::format("Command {} not allowed by ACL", refused));
}

TEST(Capabilities, glob_matching_covers_the_whole_text)
{
    EXPECT_TRUE(glob_match("https://*", "https://a/b"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*c*e", "abcde"));
    // Patterns are anchored at both ends, so the leading x here, or the trailing 2 and d below, is
    // enough to fail.
    EXPECT_FALSE(glob_match("https://*", "xhttps://a"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("a*c", "abcd"));
}

}
}
