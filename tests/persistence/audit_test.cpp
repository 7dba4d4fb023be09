/*
 * Tests the audit log through its two commands, audit_append and audit_recent, with direct SQL
 * where a test needs rows the commands would not write or too many to append one by one. Covered
 * are the shortening of long payloads, the newest-first order, limits and kind filters, the cap on
 * stored rows, and what remains after a failed insert.
 */
#include "persistence/audit.hpp"

#include <gtest/gtest.h>

#include "persistence/store_fixture.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

class AuditTest : public StoreTest { };

TEST(AuditPayload, truncation_keeps_whole_characters)
{
    // The two quotes count: 16,382 + 2 gives 16,384 bytes, the longest payload that passes
    // unchanged.
    std::string exact = "\"" + std::string(16'382, 'a') + "\"";
    ASSERT_EQ(exact.size(), 16'384u);
    EXPECT_EQ(truncate_audit_payload(exact), exact);

    // One byte over the limit. The payload becomes an object whose detail is the first 16,384
    // bytes of the JSON text, so it starts with the opening quote and lacks the closing one.
    std::string longer = "\"" + std::string(16'383, 'a') + "\"";
    auto record = json::parse(truncate_audit_payload(longer));
    EXPECT_EQ(record["truncated"], true);
    EXPECT_EQ(record["detail"].get<std::string>(), longer.substr(0, 16'384));
    EXPECT_TRUE(truncate_audit_payload(longer).starts_with("{\"detail\":"));

    // Byte 16,384 is the second byte of "é": the detail ends before that character.
    std::string split = "\"" + std::string(16'382, 'a') + "\xC3\xA9 tail\"";
    // Counted from zero, the quote is byte 0, the letters are 1 to 16,382 and "é" takes 16,383 and
    // 16,384. A plain cut would keep half of it, so the detail ends at 16,383 bytes.
    record = json::parse(truncate_audit_payload(split));
    EXPECT_EQ(record["detail"].get<std::string>(), split.substr(0, 16'383));
}

TEST_F(AuditTest, append_and_recent_round_trip)
{
    EXPECT_EQ(ok("audit_append", { { "kind", "ui.error" }, { "payload", { { "message", "x" } } } }), json(nullptr));
    EXPECT_EQ(ok("audit_append", { { "kind", "turn.started" }, { "threadId", "t1" }, { "payload", json::array({ 1 }) } }), json(nullptr));
    // Inserted by hand to get a payload that is not JSON, which must come back as a plain string.
    // Its created_at of 1 is the oldest, yet it is expected first: the order follows the
    // insertion, not the time.
    execute("INSERT INTO audit_events(created_at, kind, thread_id, payload) VALUES (1, 'legacy', NULL, 'not json')");
    auto events = ok("audit_recent");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["kind"], "legacy");
    EXPECT_EQ(events[0]["payload"], "not json");
    EXPECT_EQ(events[1]["threadId"], "t1");
    EXPECT_EQ(events[1]["payload"], json::array({ 1 }));
    EXPECT_EQ(events[2]["threadId"], nullptr);
    EXPECT_EQ(events[2]["payload"]["message"], "x");
    EXPECT_GT(events[2]["createdAt"].get<std::int64_t>(), 0);
    EXPECT_GT(events[1]["id"].get<std::int64_t>(), events[2]["id"].get<std::int64_t>());
}

TEST_F(AuditTest, limits_are_clamped)
{
    // 600 rows, more than the highest limit of 500, so that the clamp and not the table's size
    // sets the count.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
            "INSERT INTO audit_events(created_at, kind, thread_id, payload) SELECT i, 'k', NULL, '{}' FROM n");
    struct Case {
        json limit;
        std::size_t expected;
    };
    // 0 is raised to 1 and 1000 lowered to 500; null takes the default of 50, as does leaving the
    // limit out.
    const Case cases[] = { { json(0), 1 }, { json(1000), 500 }, { json(nullptr), 50 }, { json(7), 7 } };
    for (const auto& [limit, expected] : cases)
        EXPECT_EQ(ok("audit_recent", { { "limit", limit } }).size(), expected) << limit;
    EXPECT_EQ(ok("audit_recent").size(), 50u);
}

TEST_F(AuditTest, kind_prefix_filters_literally_and_ignores_ascii_case)
{
    // uiXerror is the trap: in a LIKE pattern "_" stands for one character of any kind, so an
    // unescaped "ui_" would match four of these kinds instead of one.
    for (const char* kind : { "ui.error", "UI.Other", "uiXerror", "ui_error", "turn.started" })
        ok("audit_append", { { "kind", kind }, { "payload", {} } });
    auto kinds = [&](const json& prefix) {
        std::vector<std::string> out;
        for (const auto& event : ok("audit_recent", { { "kindPrefix", prefix } }))
            out.push_back(event["kind"]);
        return out;
    };
    EXPECT_EQ(kinds("ui."), (std::vector<std::string> { "UI.Other", "ui.error" }));
    EXPECT_EQ(kinds("ui_"), (std::vector<std::string> { "ui_error" }));
    // A prefix of nothing but blanks means no filter, whereas a blank inside one is refused below.
    EXPECT_EQ(kinds("   ").size(), 5u);
    EXPECT_EQ(kinds(nullptr).size(), 5u);
    for (const char* bad : { "ui%", "ui error", "ui\\" }) {
        EXPECT_EQ(error("audit_recent", { { "kindPrefix", bad } }), "Audit kind filters may only contain letters, numbers, '.', '_', or '-'.") << bad;
    }
}

TEST_F(AuditTest, each_append_keeps_the_newest_twenty_thousand)
{
    // Fills the table exactly to its cap. The append makes 20,001 rows, so id 1 has to go and 2
    // becomes the lowest.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO audit_events(id, created_at, kind, thread_id, payload) SELECT i, i, 'k', NULL, '{}' FROM n");
    ok("audit_append", { { "kind", "new" }, { "payload", 1 } });
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 20000);
    EXPECT_EQ(count("SELECT MIN(id) FROM audit_events"), 2);
}

TEST_F(AuditTest, a_failed_insert_leaves_the_table_as_it_was)
{
    ok("audit_append", { { "kind", "first" }, { "payload", 1 } });
    // Makes SQLite itself refuse the row; its message "no" ends up behind the command's own
    // prefix.
    execute("CREATE TRIGGER refuse BEFORE INSERT ON audit_events WHEN NEW.kind = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(error("audit_append", { { "kind", "bad" }, { "payload", 1 } }), "Could not append audit event: no");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 1);
    // A state in which no database was opened must answer with an error.
    SharedState empty;
    auto missing = call_on(empty, "audit_append", { { "kind", "x" }, { "payload", 1 } });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Tavrin Zedi state database is not initialized");
}

}
}
