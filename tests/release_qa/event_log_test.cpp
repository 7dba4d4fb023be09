/*
 * Pins the exact bytes of QA event records and the identifiers that go with them. The first tests
 * compare serialised lines, so a change in key order, escaping or the final newline fails here.
 * The next ones append through real descriptors, from several threads at once and onto a full
 * device. The last group checks UUID parsing and the derivation of the web view store id, both of
 * which other tests of the profile rely on.
 */
#include "release_qa/event_log.hpp"

#include <fcntl.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/uuid.hpp"
#include "release_qa/webview_store.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

const RecordIdentity identity { "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4", "0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5d" };

TEST(EventRecord, compact_bytes_with_keys_in_byte_order_at_every_level)
{
    // The keys are listed out of order, so the sorted keys in the expected line cannot simply be
    // the input order.
    nlohmann::json details {
        { "webviewStoreId", "66200bab-8889-45da-9be5-a4ed192addba" },
        { "persistentWebview", true },
        { "providers", "blocked" },
        { "contractVersion", 1 },
        { "closeFailureVersion", 1 },
    };
    EXPECT_EQ(record_line(identity, 4242, "profile-open", details),
        R"({"details":{"closeFailureVersion":1,"contractVersion":1,"persistentWebview":true,"providers":"blocked",)"
        R"("webviewStoreId":"66200bab-8889-45da-9be5-a4ed192addba"},"kind":"profile-open","pid":4242,)"
        R"("profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4","runId":"0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5d",)"
        R"("schemaVersion":1})"
        "\n");

    // Byte order, not alphabetical: capitals sort before lower case, "_" between them,
    // and a prefix before its longer keys; nested objects and nulls too.
    nlohmann::json mixed { { "b", nullptr }, { "a_", 1 }, { "aB", { { "z", 1 }, { "Z", 2 } } }, { "a", "x\n\"\xc3\xa9" } };
    // Raw byte values decide: B is 0x42 and _ is 0x5f, so "aB" precedes "a_". The line break is
    // escaped, which keeps a record on one line, while é stays as its two UTF-8 bytes.
    EXPECT_EQ(record_line(identity, 1, "k", mixed),
        R"({"details":{"a":"x\n\"é","aB":{"Z":2,"z":1},"a_":1,"b":null},"kind":"k","pid":1,)"
        R"("profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4","runId":"0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5d",)"
        R"("schemaVersion":1})"
        "\n");
    // 30 characters reach just into the "pid" key, enough to show that empty details are written
    // as {} and not left out.
    EXPECT_EQ(record_line(identity, 1, "exit", nlohmann::json::object()).substr(0, 30), R"({"details":{},"kind":"exit","p)");
}

TEST(EventRecord, text_that_is_not_utf8_is_written_with_replacement_characters)
{
    // The byte 0xff cannot occur in UTF-8. It alone becomes U+FFFD (ef bf bd); the text around it
    // is kept.
    auto line = record_line(identity, 1, "window-focused", { { "title", "bad \xff title" } });
    EXPECT_NE(line.find("\"title\":\"bad \xef\xbf\xbd title\""), std::string::npos) << line;
}

TEST(EventLog, records_from_many_threads_stay_whole_lines)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "events.jsonl";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        // The threads use the log by reference, so they must be joined before this scope ends and
        // destroys it.
        EventLog log(UniqueFd(fd), identity);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i)
                    log.append("focus-request", { { "nonce", std::string(300, static_cast<char>('a' + t)) } });
            });
        }
        for (auto& writer : writers)
            writer.join();
    }
    std::istringstream lines(tavrin_test::read_file(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // A line torn by another thread makes parse throw, which fails the test; a lost or split
        // line also moves the count away from 4 * 200 = 800.
        auto record = nlohmann::json::parse(line);
        EXPECT_EQ(record["kind"], "focus-request");
        EXPECT_EQ(record["pid"], ::getpid());
        ++count;
    }
    EXPECT_EQ(count, 800);
}

TEST(EventLogDeathTest, a_record_that_cannot_be_written_ends_the_process_with_78)
{
    // The statement runs in a child process, so its exit does not end the test run. Reaching
    // _Exit(0) would mean that append returned after a failed write, and 0 does not match 78.
    EXPECT_EXIT(
        {
            // Every write to /dev/full fails with "no space left".
            EventLog log(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), identity);
            log.append("exit", nlohmann::json::object());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(78), "");
}

TEST(WebViewStoreId, fixed_vector)
{
    // SHA-256("tavrin-release-qa-webview-v1" 0 "/srv/qa/profile" 0 <16 id bytes>), first
    // 16 bytes, version and variant bits set; computed independently.
    auto profile_id = parse_uuid("8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4").value();
    // The set bits show in the text: the third group opens with 4, the version, and the fourth
    // with 9 (binary 1001), whose top bits 10 are the variant.
    EXPECT_EQ(uuid_text(derive_webview_store_id("/srv/qa/profile", profile_id)), "66200bab-8889-45da-9be5-a4ed192addba");
    // Another root or another profile gives another store.
    EXPECT_NE(derive_webview_store_id("/srv/qa/profile2", profile_id), derive_webview_store_id("/srv/qa/profile", profile_id));
    // Differs from profile_id in the last digit alone.
    auto other_id = parse_uuid("8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c5").value();
    EXPECT_NE(derive_webview_store_id("/srv/qa/profile", other_id), derive_webview_store_id("/srv/qa/profile", profile_id));
}

TEST(Uuid, text_forms)
{
    // Parsing takes either letter case, while the text form is lower case.
    auto id = parse_uuid("8F14E45F-ceea-467f-A0E6-b2e8f7d2b1c4");
    ASSERT_TRUE(id);
    EXPECT_EQ(uuid_text(*id), "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4");
    EXPECT_EQ(uuid_version(*id), 4u);
    for (const char* bad : { "", "8f14e45fceea467fa0e6b2e8f7d2b1c4", "{8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4}",
             "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c", "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1cg", "8f14e45f+ceea-467f-a0e6-b2e8f7d2b1c4",
             "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4 " })
        EXPECT_FALSE(parse_uuid(bad)) << bad;
    auto random = random_uuid_v4().value();
    EXPECT_EQ(uuid_version(random), 4u);
    // The top two bits of byte 8 hold the variant; 0xc0 masks them out and binary 10 leaves 0x80.
    EXPECT_EQ(random[8] & 0xc0, 0x80);
    EXPECT_NE(random, random_uuid_v4().value());
}

}
}
