/*
 * Checks how threads are listed and searched when some live in the chunk tables and others only as
 * legacy rows of app_state. Tests write through store, which uses the snapshot command, or through
 * legacy, which inserts a raw row with a chosen time. They then list through the command, or
 * search the file directly so that a clock can be passed in. That clock stands in for real time:
 * it is frozen, ticking or made to jump, so the deadline can be hit at a chosen point of the scan.
 * The last test covers snippets alone.
 */
#include "persistence/transcript_search.hpp"

#include <gtest/gtest.h>

#include "persistence/store_fixture.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Adds transcript builders and discovery shortcuts to the store fixture. The search opens the same
// file by its path, so what store and legacy write is visible to it.
class DiscoveryTest : public StoreTest {
protected:
    static json value(const std::string& id, json messages, json activities = json::array())
    {
        return { { "thread", { { "id", id }, { "name", "n-" + id } } }, { "messages", std::move(messages) }, { "activities", std::move(activities) } };
    }
    static json said(const std::string& text, const std::string& role = "user") { return { { "role", role }, { "text", text } }; }

    // The snapshot command also leaves a compatibility row for the thread in app_state, which is
    // why legacy has to replace rows and not just insert them.
    void store(const std::string& id, json messages, const std::string& provider = "claude")
    {
        ok("local_transcript_snapshot_write", { { "provider", provider }, { "value", value(id, std::move(messages)) } });
    }

    void legacy(const std::string& key, const std::string& text, std::int64_t time)
    {
        // Writing the row directly lets a test choose its time and store text that is not valid
        // JSON.
        auto writer = db->lock_writer();
        auto statement = writer->prepare("INSERT OR REPLACE INTO app_state VALUES (?1, ?2, ?3)");
        statement->bind_text(1, key);
        statement->bind_text(2, text);
        statement->bind_int64(3, time);
        ASSERT_TRUE(statement->run());
    }

    LocalTranscriptSearchResult search(const std::string& query, std::vector<LocalTranscriptSearchThread> threads, std::size_t limit = 50,
        SearchClock clock = Clock::now)
    {
        // Calls the search function and not its command, because the command gives no way to pass
        // a clock or this fixture's path. A failure is recorded and answered as an empty result,
        // so callers check the number of hits before they index into them.
        auto result = run_local_transcript_search(path, query, threads, limit, clock);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : LocalTranscriptSearchResult {};
    }

    std::vector<std::string> listed(json known = json::array())
    {
        std::vector<std::string> ids;
        // Each thread becomes "provider:id", so one comparison checks provider, id and order
        // together.
        for (const auto& thread : ok("local_transcript_list", { { "knownThreadIds", known } }))
            ids.push_back(thread["modelProvider"].get<std::string>() + ":" + thread["id"].get<std::string>());
        return ids;
    }
};

TEST_F(DiscoveryTest, list_merges_stored_and_current_legacy_threads_newest_first)
{
    store("stored", json::array());
    // Puts the stored thread between the legacy rows at 100 and 900. The rows that must be passed
    // over have the highest times, so one that slipped through would show up at the front of the
    // list.
    execute("UPDATE local_transcript_meta SET updated_at = 500");
    legacy("zelk.claudeThread.old", value("old", json::array()).dump(), 100);
    legacy("zelk.cursorThread.new", value("new", json::array()).dump(), 900);
    legacy("zelk.claudeThread.nothread", R"({"messages":[]})", 950);
    legacy("zelk.claudeThread.invalid", "{", 960);
    legacy("zelk.claudeThread.   ", value("   ", json::array()).dump(), 970); // a malformed key is passed over
    legacy("zelk.claudeThread.wrongid", value("other", json::array()).dump(), 980);
    EXPECT_EQ(listed(), (std::vector<std::string> { "cursor:new", "claude:stored", "claude:old" }));
    // A known id hides a thread that exists only as a legacy row, here old; the thread with stored
    // metadata is listed whether or not it is known.
    EXPECT_EQ(listed({ "old", "stored" }), (std::vector<std::string> { "cursor:new", "claude:stored" }));

    // A newer legacy row of a stored thread is listed once, from the newer copy.
    legacy("zelk.claudeThread.stored", value("stored", json::array()).dump(), 2'000'000'000'000'000);
    auto threads = ok("local_transcript_list", { { "knownThreadIds", json::array() } });
    EXPECT_EQ(threads[0]["id"], "stored");
    // Three and not four: the stored copy and the newer legacy copy of the same thread are merged,
    // and the newer time moves it to the front.
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0]["modelProvider"], "claude");

    // Stored metadata that does not decode or names another thread is left out.
    execute("UPDATE local_transcript_meta SET thread_json = '{\"id\":\"x\"}'");
    // Here stored is known, so its legacy row does not bring it back once its metadata names
    // another thread.
    EXPECT_EQ(listed({ "stored" }), (std::vector<std::string> { "cursor:new", "claude:old" }));
}

TEST_F(DiscoveryTest, list_argument_checks)
{
    // One case for each limit: a blank id, an id of 257 characters, and 5,001 ids. The accepting
    // case below sits exactly on the edge, with 5,000 ids of 256 characters, and repeats among
    // them do no harm.
    for (json known : { json::array({ " " }), json::array({ std::string(257, 'a') }), json(std::vector<std::string>(5'001, "a")) })
        EXPECT_EQ(error("local_transcript_list", { { "knownThreadIds", known } }), "Local transcript discovery received an invalid sidebar index");
    EXPECT_EQ(ok("local_transcript_list", { { "knownThreadIds", json(std::vector<std::string>(5'000, std::string(256, 'a'))) } }), json::array());
}

TEST_F(DiscoveryTest, list_is_capped_at_five_thousand_most_recent)
{
    // Row i gets i as its time, so the 5,000 newest of 6,000 run from t6000 down to t1001.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
            "INSERT INTO local_transcript_meta SELECT 'claude', 't' || i, '{\"id\":\"t' || i || '\"}', NULL, 0, 1, 0, i FROM n");
    auto threads = ok("local_transcript_list", { { "knownThreadIds", json::array() } });
    ASSERT_EQ(threads.size(), 5'000u);
    EXPECT_EQ(threads[0]["id"], "t6000");
    EXPECT_EQ(threads[4'999]["id"], "t1001");
}

TEST_F(DiscoveryTest, search_finds_user_and_assistant_texts_case_insensitively)
{
    store("a", json::array({ said("nothing here"), said("Say HELLO there", "assistant") }));
    // Neither text may match: the first has the wrong role, the second is a number and not a
    // string.
    store("b", json::array({ said("hello", "system"), { { "role", "user" }, { "text", 5 } } }),
        "claude");
    // Goes past store, which takes no activities; the word occurs only in an activity, and those
    // are not searched.
    ok("local_transcript_snapshot_write",
        { { "provider", "claude" }, { "value", value("c", json::array(), json::array({ { { "role", "user" }, { "text", "hello activity" } } })) } });
    store("d", json::array({ said("İstanbul and hello") }));
    // Thread a is asked for twice and gives one hit. A thread that does not exist adds nothing and
    // does not make the result incomplete.
    auto result = search("hello", { { "claude", "a" }, { "claude", "b" }, { "claude", "c" }, { "claude", "d" }, { "claude", "a" }, { "cursor", "missing" } });
    ASSERT_EQ(result.hits.size(), 2u);
    EXPECT_EQ(result.hits[0].thread_id, "a");
    EXPECT_EQ(result.hits[0].snippet, "Say HELLO there");
    EXPECT_EQ(result.hits[1].thread_id, "d");
    EXPECT_FALSE(result.incomplete);
    // Full lower-casing of both sides: the dotted capital I lower-cases to two characters.
    EXPECT_EQ(search("İSTANBUL", { { "claude", "d" } }).hits.size(), 1u);
    // A capital sigma ending a word lower-cases to the final form on both sides.
    store("g", json::array({ said("ΟΔΟΣ ΑΘΗΝΑΣ") }));
    EXPECT_EQ(search("οδος", { { "claude", "g" } }).hits.size(), 1u);
    EXPECT_EQ(search("Αθηνας", { { "claude", "g" } }).hits.size(), 1u);
}

// The members of each answer object, in the order the answer text lists them.
std::vector<std::string> member_order(const CommandResult& result)
{
    EXPECT_TRUE(result) << (result ? "" : result.error());
    std::vector<std::string> names;
    // An answer that did not come as text gives an empty list, which then fails the caller's
    // comparison.
    if (!result || !std::holds_alternative<JsonText>(*result))
        return names;
    // The ordered JSON type keeps members as they stand in the text; the plain one would sort them
    // by name and hide a wrong order.
    auto answer = nlohmann::ordered_json::parse(std::get<JsonText>(*result).text);
    for (const auto& [name, _] : answer.items())
        names.push_back(name);
    return names;
}

TEST_F(DiscoveryTest, answers_with_a_documented_member_order_keep_it)
{
    auto written = call("local_transcript_snapshot_write", { { "provider", "claude" }, { "value", value("o", json::array({ said("ordered") })) } });
    EXPECT_EQ(member_order(written),
        (std::vector<std::string> { "generation", "headSeq", "tailSeq", "rewrittenChunks", "totalChunks", "compatibilitySnapshotCreated" }));

    // The search command answers this value as text (it reads the state file at its own
    // path, so the value is checked here).
    auto found = search("ordered", { { "claude", "o" } });
    ASSERT_EQ(found.hits.size(), 1u);
    auto hit = to_json(found)["hits"][0];
    std::vector<std::string> hit_members;
    for (const auto& [name, _] : hit.items())
        hit_members.push_back(name);
    EXPECT_EQ(hit_members, (std::vector<std::string> { "provider", "threadId", "snippet" }));

    EXPECT_EQ(member_order(call("performance_snapshot")),
        (std::vector<std::string> { "hostResidentBytes", "managedProcessTreeResidentBytes", "managedProcessCount", "appServerResidentBytes",
            "sampledAgeMs", "cached" }));
}

TEST_F(DiscoveryTest, search_reads_a_current_legacy_record_instead_of_the_stored_chunks)
{
    store("t", json::array({ said("stored words") }));
    // The time is far above that of the stored copy, so the legacy row counts as current and the
    // stored words can no longer be found.
    legacy("zelk.claudeThread.t", value("t", json::array({ said("legacy words") })).dump(), 4'000'000'000'000'000);
    EXPECT_EQ(search("legacy", { { "claude", "t" } }).hits.size(), 1u);
    EXPECT_EQ(search("stored", { { "claude", "t" } }).hits.size(), 0u);
    // Messages kept as an object are searched by their member values.
    legacy("zelk.cursorThread.o", R"({"thread":{"id":"o"},"messages":{"x":{"role":"user","text":"object form"}}})", 1);
    EXPECT_EQ(search("object", { { "cursor", "o" } }).hits.size(), 1u);
}

TEST_F(DiscoveryTest, limit_and_incomplete)
{
    for (const char* id : { "a", "b", "c" })
        store(id, json::array({ said("match") }));
    store("x", json::array({ said("other") }));
    // The limit is reached at the first thread while two more wait to be searched, hence
    // incomplete.
    auto limited = search("match", { { "claude", "a" }, { "claude", "b" }, { "claude", "c" } }, 1);
    EXPECT_EQ(limited.hits.size(), 1u);
    EXPECT_TRUE(limited.incomplete);
    // The single hit comes from the last thread. The limit is reached here too, but nothing is
    // left to search, so the result is complete.
    auto last = search("match", { { "claude", "x" }, { "claude", "x" }, { "claude", "c" } }, 1);
    EXPECT_EQ(last.hits.size(), 1u);
    EXPECT_FALSE(last.incomplete);
}

TEST_F(DiscoveryTest, search_stops_at_its_deadline_with_what_it_found)
{
    for (const char* id : { "a", "b", "c" })
        store(id, json::array({ said("match one"), said("match two") }));
    // A clock that passes the deadline after a number of readings: the search answers
    // the hits so far, incomplete, whatever point of the scan it had reached.
    for (int readings = 1; readings < 40; ++readings) {
        // Each round allows one more reading before the clock jumps two seconds ahead, which moves
        // the expiry step by step through the scan.
        auto start = Clock::now();
        // The counter is shared so that copies of the clock keep one count and the test can read
        // it afterwards.
        auto calls = std::make_shared<int>(0);
        SearchClock clock = [start, calls, readings] {
            return start + (++*calls > readings ? std::chrono::seconds(2) : std::chrono::seconds(0));
        };
        auto result = search("match", { { "claude", "a" }, { "claude", "b" }, { "claude", "c" } }, 50, clock);
        // The search ended before the jump, so it must be complete, and further rounds would only
        // repeat that. Each thread holds two matching texts but counts as one hit, hence three.
        if (*calls <= readings) {
            EXPECT_EQ(result.hits.size(), 3u);
            EXPECT_FALSE(result.incomplete);
            break;
        }
        EXPECT_TRUE(result.incomplete) << readings;
        EXPECT_LT(result.hits.size(), 3u) << readings;
    }
    // The progress handler interrupts a long statement once the deadline has passed.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO local_transcript_chunks SELECT 'claude', 'long', i, '[{\"entry\":{\"role\":\"user\",\"text\":\"no\"},\"kind\":\"message\"}]', 60 FROM n");
    auto start = Clock::now();
    auto calls = std::make_shared<int>(0);
    // The query occurs in none of the 3,000 chunks, so the scan cannot end early on a hit; the
    // clock jumps five seconds after its third reading.
    auto late = search("zzz", { { "claude", "long" } }, 50, [start, calls] { return start + (++*calls > 3 ? std::chrono::seconds(5) : std::chrono::seconds(0)); });
    EXPECT_TRUE(late.incomplete);
}

// A clock that moves on by a tenth of a second each time it is read: work that reads it
// as it goes runs into the deadline; work that never reads it does not.
SearchClock ticking_clock()
{
    // The time sits behind a shared pointer so that copies of the clock move on together.
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    return [now] { return *now += std::chrono::milliseconds(100); };
}

// A clock that never moves: the search always has time.
SearchClock frozen_clock()
{
    auto now = Clock::now();
    return [now] { return now; };
}

TEST_F(DiscoveryTest, one_long_text_cannot_keep_the_search_past_its_deadline)
{
    constexpr std::size_t megabytes = 8;
    std::string ascii(megabytes << 20, 'a');
    std::string accented;
    // Four million two-byte characters come to 8,388,608 bytes, the same size as the ASCII text.
    for (std::size_t i = 0; i < (megabytes << 19); ++i)
        accented += "\xC3\x89"; // É, folded through the slow path
    store("ascii", json::array({ said(ascii + " match") }));
    store("accented", json::array({ said(accented + " match") }));
    legacy("zelk.cursorThread.legacy", value("legacy", json::array({ said(ascii + " match") })).dump(), 1);

    for (LocalTranscriptSearchThread thread : { LocalTranscriptSearchThread { "claude", "ascii" }, { "claude", "accented" }, { "cursor", "legacy" } }) {
        // Unhurried, each text matches at its end.
        EXPECT_EQ(search("MATCH", { thread }, 50, frozen_clock()).hits.size(), 1u) << thread.thread_id;
        // Two seconds are already past the deadline, so about twenty readings use it up. The match
        // is at the very end of the text, and a search that checks the clock while it folds stops
        // before reaching it.
        auto late = search("MATCH", { thread }, 50, ticking_clock());
        EXPECT_TRUE(late.incomplete) << thread.thread_id;
        EXPECT_TRUE(late.hits.empty()) << thread.thread_id;
    }
}

TEST_F(DiscoveryTest, a_match_deep_in_a_long_text_keeps_its_exact_snippet)
{
    // İ lower-cases to three bytes from two, so positions in the folded text drift from
    // those of the text; a line break makes the stored text an escaped one.
    std::string lead;
    // Each round adds five bytes, two million in all, and folding adds one byte per round. A
    // position in the folded text is thus off by 400,000 bytes at the match unless it is mapped
    // back.
    for (int i = 0; i < 400'000; ++i)
        lead += "\xC4\xB0\xC3\xA9 ";
    std::string before = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"; // 50 characters
    std::string after(100, 'z');
    for (const std::string& gap : { std::string(" "), std::string("\n") }) {
        std::string id = gap == " " ? "plain" : "escaped";
        store(id, json::array({ said("nothing"), said(lead + gap + before + "NeedLe" + after) }));
        // The search's time limit is not under test: a loaded machine must not cut it short.
        auto found = search("needle", { { "claude", id } }, 50, frozen_clock());
        ASSERT_EQ(found.hits.size(), 1u) << id;
        // The snippet keeps 48 characters before the match and 72 after it: the first two of the
        // 50 in before are cut, and 28 of the 100 in after. The letters keep the case of the
        // original text.
        EXPECT_EQ(found.hits[0].snippet, "\xE2\x80\xA6" + before.substr(2) + "NeedLe" + std::string(72, 'z') + "\xE2\x80\xA6") << id;
    }
}

TEST_F(DiscoveryTest, texts_written_differently_in_their_document_are_still_found)
{
    struct Case {
        std::string document;
        const char* query;
        const char* snippet; // nullptr: no hit
    };
    auto entry = [](const std::string& text) { return R"({"kind":"message","entry":{"role":"user","text":")" + text + R"("}})"; };
    // A document that is cut short or followed by other text gives no hit, even where the wanted
    // words can be read. When a member is repeated the first one counts: kind message then tool is
    // searched, tool then message is not, and a second entry is passed over. Line breaks in a
    // match's surroundings come out as blanks.
    std::vector<Case> cases {
        { "[" + entry(R"(caf\u00e9 au lait)") + "]", "CAFÉ", "café au lait" },
        { "[" + entry(R"(line\n\u03a3)") + "]", "Σ", "line Σ" },
        { "[" + entry("line\\n\xCE\xA3") + "]", "\xCE\xA3", "line \xCE\xA3" }, // Σ after an escape, no \u
        { "[" + entry(R"(a\/b)") + "]", "A/B", "a/b" },
        { "[" + entry(R"(say \"hi\")") + "]", "\"HI\"", "say \"hi\"" },
        { "[" + entry(R"(\ud83d\ude00 grin)") + "]", "\xF0\x9F\x98\x80 GRIN", "\xF0\x9F\x98\x80 grin" },
        { R"({"x":)" + entry("object form") + "}", "object", "object form" },
        { "[" + entry("cut short"), "cut", nullptr },
        { "[" + entry("trailing") + "] x", "trailing", nullptr },
        { R"([{"kind":"message","kind":"tool","entry":{"role":"user","text":"first kind"}}])", "first", "first kind" },
        { R"([{"kind":"tool","kind":"message","entry":{"role":"user","text":"second kind"}}])", "second", nullptr },
        { R"([{"kind":"message","entry":{"role":"system","text":"system says"}}])", "system", nullptr },
        { R"([{"kind":"message","entry":{"role":"assistant","text":"x"},"entry":{"role":"user","text":"later entry"}}])", "later", nullptr },
        { "[5, \"message\", " + entry("after scalars") + "]", "after", "after scalars" },
    };
    int seq = 0;
    for (const auto& c : cases) {
        const std::string& document = c.document;
        std::string id = fmt::format("t{}", seq++);
        {
            // The inner scope gives the writer back before the search runs. The row has no
            // metadata beside it and a length that does not fit the text, and the search finds it
            // all the same.
            auto writer = db->lock_writer();
            auto statement = writer->prepare("INSERT INTO local_transcript_chunks VALUES ('claude', ?1, 0, ?2, 1)");
            statement->bind_text(1, id);
            statement->bind_text(2, document);
            ASSERT_TRUE(statement->run());
        }
        auto found = search(c.query, { { "claude", id } });
        if (c.snippet == nullptr) {
            EXPECT_TRUE(found.hits.empty()) << document;
        } else {
            ASSERT_EQ(found.hits.size(), 1u) << document;
            EXPECT_EQ(found.hits[0].snippet, c.snippet) << document;
        }
    }
}

TEST_F(DiscoveryTest, search_argument_checks_and_missing_file)
{
    // A blank query is answered before the threads are checked; the provider and the empty id
    // given here would otherwise be refused.
    EXPECT_EQ(ok("local_transcript_search", { { "query", " \t " }, { "eligibleThreads", { { { "provider", "codex" }, { "threadId", "" } } } } }),
        (json { { "hits", json::array() }, { "incomplete", false } }));
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xC3\xA9";
    // 200 two-byte characters are 400 bytes. The call still fails because of its provider, but not
    // with the length error, so the limit counts characters.
    EXPECT_NE(error("local_transcript_search", { { "query", accented }, { "eligibleThreads", { { { "provider", "codex" }, { "threadId", "t" } } } } }),
        "Local conversation search supports at most 200 characters");
    EXPECT_EQ(error("local_transcript_search", { { "query", std::string(201, 'a') }, { "eligibleThreads", json::array() } }),
        "Local conversation search supports at most 200 characters");
    for (json thread : { json { { "provider", "codex" }, { "threadId", "t" } }, json { { "provider", "claude" }, { "threadId", " " } },
             json { { "provider", "claude" }, { "threadId", std::string(257, 't') } } }) {
        EXPECT_EQ(error("local_transcript_search", { { "query", "q" }, { "eligibleThreads", json::array({ thread }) } }),
            "Local conversation search received an invalid thread identity");
    }
    // A file that is not there is an error and not an empty result.
    auto missing = run_local_transcript_search(temp.path() / "absent.sqlite3", "q", { { "claude", "t" } }, 50);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not open local conversation search: ")) << missing.error();
}

TEST(SearchSnippet, context_and_ellipses)
{
    EXPECT_EQ(search_snippet("hello world", 0, 5), "hello world");
    std::string before(60, 'b');
    std::string after(100, 'a');
    std::string text = before + "NEEDLE" + after;
    auto snippet = search_snippet(text, 60, 6);
    // Of the 60 characters before the match 12 are cut, and of the 100 after it 28, so both ends
    // get an ellipsis.
    EXPECT_EQ(snippet, "\xE2\x80\xA6" + std::string(48, 'b') + "NEEDLE" + std::string(72, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(search_snippet("line one\nline two\n\nline  three", 5, 3), "line one line two line three");
    // Offsets count characters, not bytes.
    std::string wide;
    for (int i = 0; i < 50; ++i)
        wide += "\xC3\xA9";
    // The match is given as byte 100, while the context is measured in characters: 48 of the 50
    // are kept, so the first two, four bytes, are cut.
    auto accented = search_snippet(wide + "x", 100, 1);
    EXPECT_EQ(accented, "\xE2\x80\xA6" + wide.substr(4) + "x");
}

}
}
