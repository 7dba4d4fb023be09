/*
 * Checks the C++ JSON walk that picks message texts out of transcript documents against SQLite's
 * own JSON functions. Each document goes through the walk and through a query that states the same
 * selection, and the two lists must match, so the expected texts are not written out. The walk
 * hands back texts in escaped form, and decoded turns them into plain ones before the comparison.
 * Two further tests, which need no database, cover stopping a walk midway and decoding a text
 * slice by slice.
 */
#include "persistence/search_texts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin_vazi_lib::persistence::testing {
namespace {

// The texts SQLite's JSON functions select from a document: the reading the walk must
// agree with.
class SqliteReading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK); }
    void TearDown() override { sqlite3_close(m_db); }

    // Binds the document to ?1 and the thread id to ?2, and returns the first column of each row.
    // In chunk_sql, which has no ?2, the second bind fails inside SQLite and its result is
    // ignored.
    std::vector<std::string> select(const char* sql, const std::string& document, const std::string& thread_id = {})
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        sqlite3_bind_text(statement, 1, document.data(), static_cast<int>(document.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, thread_id.data(), static_cast<int>(thread_id.size()), SQLITE_TRANSIENT);
        std::vector<std::string> texts;
        while (sqlite3_step(statement) == SQLITE_ROW)
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        sqlite3_finalize(statement);
        return texts;
    }

    // value() throws if the walk was stopped, so the tests assert first that a list came back.
    static std::vector<std::string> decoded(const std::optional<std::vector<QuotedText>>& texts)
    {
        std::vector<std::string> out;
        for (const auto& text : texts.value())
            out.push_back(unescaped(text));
        return out;
    }

    sqlite3* m_db = nullptr;
};

// json_each also steps through the members of an object, so a document that is an object can yield
// texts too. Invalid JSON is swapped for an empty array and yields no rows.
constexpr const char* chunk_sql =
    "SELECT json_extract(element.value, '$.entry.text') FROM "
    "json_each(CASE WHEN json_valid(?1) THEN ?1 ELSE '[]' END) element "
    "WHERE element.type = 'object' AND json_extract(element.value, '$.kind') = 'message' "
    "AND json_extract(element.value, '$.entry.role') IN ('user', 'assistant') "
    "AND json_type(element.value, '$.entry.text') = 'text'";

// Texts count only when the document's thread id is a string equal to ?2. An invalid document
// becomes {}, which has no messages and so yields no rows.
constexpr const char* legacy_sql =
    "SELECT json_extract(message.value, '$.text') FROM "
    "(SELECT CASE WHEN json_valid(?1) THEN ?1 ELSE '{}' END AS doc) legacy, "
    "json_each(legacy.doc, '$.messages') message "
    "WHERE json_type(legacy.doc, '$.thread.id') = 'text' AND json_extract(legacy.doc, '$.thread.id') = ?2 "
    "AND message.type = 'object' AND json_extract(message.value, '$.role') IN ('user', 'assistant') "
    "AND json_type(message.value, '$.text') = 'text'";

// The text goes into the JSON as it is, without escaping, so that cases can pass escape sequences,
// both valid and broken ones.
std::string said(const std::string& text, const std::string& role = "user")
{
    return R"({"kind":"message","entry":{"role":")" + role + R"(","text":")" + text + R"("}})";
}

TEST_F(SqliteReading, chunk_texts_are_the_ones_sqlite_selects)
{
    // The cases put these inside an outer array, which makes 2'000 and 2'002 levels. The walk has
    // to stop accepting nesting where SQLite does, or the two lists would differ.
    std::string deep = std::string(1'999, '[') + std::string(1'999, ']');
    std::string too_deep = std::string(2'001, '[') + std::string(2'001, ']');
    // Many of these are malformed on purpose: an array that is never closed must yield nothing,
    // even though a complete message came first. In the case with a NUL byte, the length 11 covers
    // the bracket, the NUL and the nine characters after it.
    const std::vector<std::string> documents {
        "[" + said("one") + "," + said("two", "assistant") + "]",
        " \t\n[" + said("spaced") + "]\r\n ",
        "{\"a\":" + said("member") + ",\"b\":" + said("value") + "}",
        said("top-level entry"),
        "[" + said("x") + "]\f",
        "\f[" + said("x") + "]",
        "[" + said("x") + "] 1",
        "[" + said("x") + ",]",
        "[" + said("x") + "",
        "",
        "[]",
        "[ ]",
        "{ }",
        "5",
        "\"message\"",
        "[" + said("esc\\n\\t\\\"\\\\\\/\\b\\f\\r") + "]",
        "[" + said("caf\\u00E9 \\ud83d\\ude00 \\ud800 lone \\udc00 low") + "]",
        "[" + said("cut\\u0000after") + "]",
        "[" + said("bad \\x escape") + "]",
        "[" + said("bad \\u12 escape") + "]",
        "[" + said("tab\tinside") + "]",
        "[" + said("del\x7F inside \xFF invalid utf-8") + "]",
        "[" + said("x") + ",\"\x01\"]",
        R"([{"kind":"message","kind":"tool","entry":{"role":"user","text":"first kind wins"}}])",
        R"([{"kind":"tool","kind":"message","entry":{"role":"user","text":"first kind loses"}}])",
        R"([{"kind":"message","entry":{"role":"user","text":5,"text":"first text"}}])",
        R"([{"kind":"message","entry":{"role":"user"},"entry":{"role":"user","text":"second entry"}}])",
        R"([{"kind":"message","entry":[{"role":"user","text":"array entry"}]}])",
        R"([{"kind":"message","entry":{"role":"us\u0065r","text":"escaped role"}}])",
        R"([{"kind":"m\u0065ssage","entry":{"role":"user","text":"escaped kind"}}])",
        R"([{"\u006bind":"message","entry":{"role":"user","text":"escaped name"}}])",
        R"([{"kind":"message","entry":{"role":"User","text":"capital role"}}])",
        R"([{"kind":"message","entry":{"role":"user","text":"nested","extra":{"a":[1,2,{"b":null}]}}}])",
        R"([1, -0, 0.5, -1.5e+10, 2E-3, true, false, null, {}, [], )" + said("after values") + "]",
        "[01," + said("x") + "]",
        "[1.," + said("x") + "]",
        "[-," + said("x") + "]",
        "[1e," + said("x") + "]",
        "[.5," + said("x") + "]",
        "[truex," + said("x") + "]",
        "[nul," + said("x") + "]",
        "[" + deep + "," + said("deep but allowed") + "]",
        "[" + too_deep + "," + said("too deep") + "]",
        "[" + said("x") + std::string("]\0 trailing", 11),
        "{\"a\" : " + said("spaced member") + " , \"b\"\n:\n1}",
        "{\"a\":1,}",
        "{1:2}",
    };
    for (const auto& document : documents) {
        auto texts = chunk_message_texts(document, nullptr);
        // An invalid document still gives a list, an empty one. No list at all is the answer of a
        // walk that was stopped.
        ASSERT_TRUE(texts) << document;
        EXPECT_EQ(decoded(texts), select(chunk_sql, document, "")) << document;
    }
}

TEST_F(SqliteReading, legacy_texts_are_the_ones_sqlite_selects)
{
    auto message = [](const std::string& text, const std::string& role = "user") { return R"({"role":")" + role + R"(","text":")" + text + R"("})"; };
    const std::vector<std::string> documents {
        R"({"thread":{"id":"t"},"messages":[)" + message("one") + "," + message("two", "assistant") + "," + message("three", "system") + "]}",
        R"({"messages":[)" + message("thread after") + R"(],"thread":{"id":"t"}})",
        R"({"thread":{"id":"t"},"messages":{"a":)" + message("object form") + "}}",
        R"({"thread":{"id":"other"},"messages":[)" + message("other thread") + "]}",
        R"({"thread":{"id":"\u0074"},"messages":[)" + message("escaped id") + "]}",
        R"({"thread":{"id":5},"messages":[)" + message("numeric id") + "]}",
        R"({"thread":"t","messages":[)" + message("thread not an object") + "]}",
        R"({"thread":{"id":"t"},"thread":{"id":"x"},"messages":[)" + message("first thread") + "]}",
        R"({"thread":{"id":"x"},"thread":{"id":"t"},"messages":[)" + message("second thread") + "]}",
        R"({"thread":{"id":"t"},"messages":[)" + message("first list") + R"(],"messages":[)" + message("second list") + "]}",
        R"({"thread":{"id":"t"},"messages":5})",
        R"({"thread":{"id":"t"},"messages":[5,"x",[)" + message("nested list") + "]," + message("last") + "]}",
        R"({"thread":{"id":"t"},"messages":[{"role":"user","text":"a","text":"b"}]})",
        R"({"thread":{"id":"t"}})",
        R"([{"thread":{"id":"t"}}])",
        R"({"thread":{"id":"t"},"messages":[)" + message("x") + "]",
        "{",
    };
    for (const auto& document : documents) {
        auto texts = legacy_message_texts(document, "t", nullptr);
        ASSERT_TRUE(texts) << document;
        EXPECT_EQ(decoded(texts), select(legacy_sql, document, "t")) << document;
    }
}

TEST(SearchTexts, a_stop_ends_the_walk_inside_a_long_text)
{
    std::string document = "[" + said(std::string(4 * scan_stride, 'a')) + "]";
    int asked = 0;
    // Returns true from its second call on. The counter ends at 2, which shows that the walk asks
    // more than once inside one long text and does not ask again after a stop.
    ScanStop stop_at_second = [&asked] { return ++asked >= 2; };
    EXPECT_FALSE(chunk_message_texts(document, stop_at_second));
    EXPECT_EQ(asked, 2);
    auto texts = chunk_message_texts(document, [] { return false; });
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->size(), 1u);
}

TEST(SearchTexts, escapes_decode_a_slice_at_a_time_as_in_one_piece)
{
    std::string raw = R"(a\nb\u00e9\ud83d\ude00c\"d\\e\/f\u0041)";
    std::string whole = unescaped({ raw, true });
    // The literal is split after \x80 because a hex escape takes in the hex digits that follow,
    // and c is one.
    EXPECT_EQ(whole, "a\nb\xC3\xA9\xF0\x9F\x98\x80" "c\"d\\e/fA");
    // Steps run from 1 to 7, shorter than the surrogate pair, which takes 12 characters. A call
    // whose slice ends inside an escape has to take the escape whole and return the position after
    // it, or the pieces would differ from the text decoded in one go.
    for (std::size_t step = 1; step < 8; ++step) {
        std::string pieces;
        for (std::size_t at = 0; at < raw.size();)
            at = append_unescaped(raw, at, at + step, pieces);
        EXPECT_EQ(pieces, whole) << step;
    }
}

}
}
