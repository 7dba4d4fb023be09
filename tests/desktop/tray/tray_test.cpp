/*
 * Checks the tray's status line, the life of its icon and the two tray commands, mostly against an
 * in-memory backend that keeps icons in a map. The tests hand a TrayState and a backend to
 * configure and update_status, then compare what the state holds with what the backend was told.
 * Order matters: counts reach an icon after configure has turned it on, and turning it off clears
 * both the icon and the state's status item. The command test goes through the registry instead,
 * so it installs the fake as the process-wide backend first. The last test repeats the sequence on
 * the platform's own backend.
 */
#include "app/all_commands.hpp"
#include "app/initial_state.hpp"
#include "desktop/tray/tray.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib::tray {
namespace {

// Records what the tray code asks of the platform.
class FakeTray final : public platform::TrayBackend {
public:
    // The spec stays as it was at creation, while texts and tooltip follow later updates, so a
    // test can tell the initial menu from the current one.
    struct Icon {
        platform::TrayIconSpec spec;
        std::map<std::string, std::string, std::less<>> texts;
        std::string tooltip;
    };

    std::expected<void, std::string> create(platform::TrayIconSpec spec) override
    {
        // Counted before the refusal, so a failed attempt counts too.
        ++created;
        if (fail_create)
            return std::unexpected("no status bar");
        Icon icon;
        for (const auto& item : spec.menu)
            icon.texts[item.id] = item.text;
        icon.tooltip = spec.tooltip;
        icon.spec = std::move(spec);
        // The key is read before the move assignment empties the icon. A second create with the
        // same id replaces the stored icon.
        icons[icon.spec.id] = std::move(icon);
        return {};
    }
    bool exists(std::string_view id) const override { return icons.find(id) != icons.end(); }
    void remove(std::string_view id) override
    {
        if (auto found = icons.find(id); found != icons.end())
            icons.erase(found);
    }
    // The forced failure comes before the lookup, so "menu gone" is the answer even when the icon
    // is missing.
    std::expected<void, std::string> set_item_text(std::string_view id, std::string_view item, std::string_view text) override
    {
        if (fail_text)
            return std::unexpected("menu gone");
        auto found = icons.find(id);
        if (found == icons.end())
            return std::unexpected("no icon");
        // An item id absent from the menu gets a new entry here and is not refused.
        found->second.texts[std::string(item)] = text;
        return {};
    }
    std::expected<void, std::string> set_tooltip(std::string_view id, std::string_view text) override
    {
        auto found = icons.find(id);
        if (found == icons.end())
            return std::unexpected("no icon");
        found->second.tooltip = text;
        return {};
    }

    // The transparent comparator lets find take a string_view without building a std::string.
    std::map<std::string, Icon, std::less<>> icons;
    int created = 0;
    bool fail_create = false;
    bool fail_text = false;
};

TEST(TrayStatusLine, from_the_counts)
{
    struct Case {
        std::uint32_t working;
        std::uint32_t approvals;
        const char* line;
    };
    // The rows cover the singular at exactly one, the approval part that disappears at zero, and
    // the largest 32-bit count, which would print as -1 if it were formatted as signed.
    for (const auto& c : std::vector<Case> {
             { 0, 0, "No threads working" },
             { 1, 0, "1 thread working" },
             { 1, 1, "1 thread working \u00b7 1 waiting for approval" },
             { 3, 2, "3 threads working \u00b7 2 waiting for approval" },
             { 0, 4, "No threads working \u00b7 4 waiting for approval" },
             { 4294967295u, 0, "4294967295 threads working" },
         })
        EXPECT_EQ(status_line(c.working, c.approvals), c.line) << c.working << " " << c.approvals;
}

TEST(Tray, creates_one_icon_with_the_three_item_menu_and_feeds_it_the_counts)
{
    TrayState state;
    FakeTray fake;
    ASSERT_TRUE(configure(state, fake, true, std::nullopt));
    ASSERT_TRUE(fake.exists("tavrin-status"));
    const auto& icon = fake.icons.at("tavrin-status");
    ASSERT_EQ(icon.spec.menu.size(), 3u);
    EXPECT_EQ(icon.spec.menu[0].id, "tray-status");
    EXPECT_EQ(icon.spec.menu[0].text, "No threads working");
    EXPECT_FALSE(icon.spec.menu[0].enabled);
    EXPECT_TRUE(icon.spec.menu[1].separator);
    EXPECT_EQ(icon.spec.menu[2].id, "tray-show");
    EXPECT_EQ(icon.spec.menu[2].text, "Show Tavrin Zedi");
    EXPECT_TRUE(icon.spec.menu[2].enabled);
    EXPECT_EQ(icon.tooltip, "Tavrin Zedi");

    // Creation leaves the bare name as tooltip; the first update appends the status line, even for
    // zero counts.
    ASSERT_TRUE(update_status(state, fake, 0, 0));
    EXPECT_EQ(fake.icons.at("tavrin-status").tooltip, "Tavrin Zedi \u00b7 No threads working");
    ASSERT_TRUE(update_status(state, fake, 3, 2));
    EXPECT_EQ(fake.icons.at("tavrin-status").texts.at("tray-status"), "3 threads working \u00b7 2 waiting for approval");
    EXPECT_EQ(fake.icons.at("tavrin-status").tooltip, "Tavrin Zedi \u00b7 3 threads working \u00b7 2 waiting for approval");

    // A second "on" keeps the icon and its status line.
    ASSERT_TRUE(configure(state, fake, true, std::nullopt));
    EXPECT_EQ(fake.created, 1);
    EXPECT_EQ(fake.icons.at("tavrin-status").texts.at("tray-status"), "3 threads working \u00b7 2 waiting for approval");
}

TEST(Tray, off_removes_the_icon_and_later_counts_do_nothing)
{
    TrayState state;
    FakeTray fake;
    ASSERT_TRUE(configure(state, fake, false, std::nullopt)) << "removing a missing icon is no error";
    ASSERT_TRUE(configure(state, fake, true, std::nullopt));
    ASSERT_TRUE(configure(state, fake, false, std::nullopt));
    EXPECT_FALSE(fake.exists("tavrin-status"));
    EXPECT_FALSE(state.status_item);
    // The fake answers "no icon" for a missing id, so success here means that no such refusal came
    // back.
    ASSERT_TRUE(update_status(state, fake, 1, 1));
    EXPECT_TRUE(fake.icons.empty());
    // On again: a fresh icon with the initial line.
    ASSERT_TRUE(configure(state, fake, true, std::nullopt));
    // The counts 1 and 1 sent while the tray was off are not kept for the new icon.
    EXPECT_EQ(fake.icons.at("tavrin-status").texts.at("tray-status"), "No threads working");
}

TEST(Tray, platform_refusals_are_the_answer_and_leave_the_state_as_it_was)
{
    TrayState state;
    FakeTray fake;
    fake.fail_create = true;
    EXPECT_EQ(configure(state, fake, true, std::nullopt).error(), "no status bar");
    EXPECT_FALSE(state.status_item);

    fake.fail_create = false;
    ASSERT_TRUE(configure(state, fake, true, std::nullopt));
    fake.fail_text = true;
    EXPECT_EQ(update_status(state, fake, 1, 0).error(), "menu gone");

    // The icon vanished behind the state's back: "on" creates it again.
    fake.icons.clear();
    // Text updates still fail at this point, so creating the icon again does not depend on one
    // succeeding.
    ASSERT_TRUE(configure(state, fake, true, std::nullopt));
    // One refused attempt, one success and one re-creation make three.
    EXPECT_EQ(fake.created, 3);
}

TEST(Tray, the_commands_read_their_arguments_and_reach_the_backend)
{
    FakeTray fake;
    platform::set_tray_backend(&fake);
    auto shared = std::make_shared<SharedState>();
    register_initial_state(*shared);
    CommandRegistry registry;
    register_all_commands(registry);
    // The lookup result is dereferenced unchecked, so the name must be a registered direct
    // command.
    auto run = [&](const char* name, nlohmann::json arguments) {
        CommandInvocation call(name, "main", CommandPayload(std::move(arguments)), *shared);
        return (*registry.direct(name))(call);
    };
    // A negative count and a missing "enabled" are both refused, before an icon exists.
    EXPECT_FALSE(run("tray_status", { { "working", -1 }, { "approvals", 0 } }));
    EXPECT_FALSE(run("tray_configure", nlohmann::json::object()));
    ASSERT_TRUE(run("tray_configure", { { "enabled", true } }));
    ASSERT_TRUE(run("tray_status", { { "working", 1 }, { "approvals", 0 } }));
    EXPECT_EQ(fake.icons.at("tavrin-status").texts.at("tray-status"), "1 thread working");
    // The fake is a local, so the global pointer has to be cleared before it goes out of scope.
    platform::set_tray_backend(nullptr);
}

TEST(Tray, the_real_status_bar_icon_without_a_status_bar_host)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (the test run uses Xvfb)";
    TrayState state;
    auto& backend = platform::tray_backend();
    ASSERT_TRUE(configure(state, backend, true, std::nullopt));
    EXPECT_TRUE(backend.exists("tavrin-status"));
    ASSERT_TRUE(update_status(state, backend, 2, 1));
    // Turning on an icon that already exists must succeed here as it does with the fake.
    ASSERT_TRUE(configure(state, backend, true, std::nullopt));
    ASSERT_TRUE(configure(state, backend, false, std::nullopt));
    EXPECT_FALSE(backend.exists("tavrin-status"));
    ASSERT_TRUE(update_status(state, backend, 0, 0));
    // No window is open here; the show item does nothing.
    on_menu_item("tray-show");
    EXPECT_FALSE(platform::present_window("main"));
}

}
}
