/*
 * Exercises listing and removing web view stores on a real profile folder, the record that reports
 * the result, and the time limit around a removal. The fixture opens a profile, and the tests fill
 * its webview folder with fake stores and decoys. Removal outcomes are passed on to
 * record_disposal_outcome, which returns the exit code, and are then read back from the event log.
 */
#include "release_qa/webview_store.hpp"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

namespace fs = std::filesystem;

class WebViewStoreTest : public ::testing::Test {
public:
    // A failed ASSERT here makes the test body be skipped, so tests may use m_profile without a
    // null check.
    void SetUp() override
    {
        auto opened = open_profile(m_folder.root());
        ASSERT_TRUE(opened) << opened.error();
        m_profile = std::move(*opened);
        m_webview = m_profile->root / "webview";
    }

    // A store as the web view leaves it: data and cache folders with files inside.
    void make_store(const Uuid& id) const
    {
        auto paths = webview_store_paths(m_webview, id);
        fs::create_directories(paths.data / "localstorage");
        fs::create_directories(paths.cache);
        tavrin_test::write_private_file(paths.data / "localstorage" / "db", "x");
    }

    nlohmann::json last_record() const
    {
        std::string log = tavrin_test::read_file(m_folder.root() / "events.jsonl");
        // The log ends with a newline, so the search starts at the character before it. For
        // "a\nb\n", size 4, it starts at index 2, finds the newline at 1 and leaves "b\n". At
        // least one record must exist, or parse throws.
        auto start = log.rfind('\n', log.size() - 2);
        return nlohmann::json::parse(log.substr(start == std::string::npos ? 0 : start + 1));
    }

    // Declared first and so destroyed last: the profile lets go of its lock and log before the
    // folder is removed.
    tavrin_test::QaProfileFolder m_folder;
    std::unique_ptr<ReleaseQaProfile> m_profile;
    fs::path m_webview;
};

TEST_F(WebViewStoreTest, listing_counts_only_folders_named_by_a_store_id)
{
    const Uuid other = parse_uuid("5a0e2b7c-1d3f-4e5a-9b8c-7d6e5f4a3b2c").value();
    make_store(m_profile->webview_store_id);
    make_store(other);
    // This and the next three entries must not be listed: a folder with another name, a file with
    // a valid id, an id in capitals, and a link that a check following links would take for a
    // folder.
    fs::create_directory(m_webview / "not-a-store");
    tavrin_test::write_private_file(m_webview / "0d9a3c8e-5b1f-4a2e-8c7d-6e5f4a3b2c1d", "a file");
    fs::create_directory(m_webview / "0D9A3C8E-5B1F-4A2E-8C7D-6E5F4A3B2C1E");   // not our spelling
    fs::create_directory_symlink(m_folder.outside(), m_webview / "1d9a3c8e-5b1f-4a2e-8c7d-6e5f4a3b2c1d");

    auto stores = list_webview_stores(m_webview).value();
    // Folder listings come in no fixed order, so both sides are sorted.
    std::sort(stores.begin(), stores.end());
    std::vector<Uuid> expected { m_profile->webview_store_id, other };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stores, expected);
    // A missing folder is an error, not an empty list.
    EXPECT_FALSE(list_webview_stores(m_webview / "missing"));
}

TEST_F(WebViewStoreTest, disposal_removes_only_the_profile_store_and_verifies_it_is_gone)
{
    const Uuid other = parse_uuid("5a0e2b7c-1d3f-4e5a-9b8c-7d6e5f4a3b2c").value();
    make_store(m_profile->webview_store_id);
    make_store(other);
    // A link inside the store is removed, never followed.
    tavrin_test::write_private_file(m_folder.outside() / "keep", "outside");
    fs::create_symlink(m_folder.outside() / "keep", webview_store_paths(m_webview, m_profile->webview_store_id).data / "link");

    auto outcome = remove_profile_store(*m_profile);
    ASSERT_TRUE(outcome) << outcome.error().stage;
    EXPECT_FALSE(fs::exists(m_webview / m_profile->webview_store_id_text()));
    EXPECT_TRUE(fs::exists(m_webview / uuid_text(other)));
    EXPECT_EQ(tavrin_test::read_file(m_folder.outside() / "keep"), "outside");

    EXPECT_EQ(record_disposal_outcome(*m_profile, outcome), 0);
    EXPECT_EQ(last_record()["kind"], "webview-dispose-complete");
    EXPECT_EQ(last_record()["details"],
        nlohmann::json({ { "webviewStoreId", m_profile->webview_store_id_text() }, { "verifiedAbsent", true },
            { "stage", "complete" }, { "message", "" } }));

    // Already removed: the first listing lacks it, the second confirms it.
    EXPECT_TRUE(remove_profile_store(*m_profile));
}

TEST_F(WebViewStoreTest, failures_name_their_stage_and_clip_the_message)
{
    // fs::remove deletes only an empty folder, which webview is until a store is made. With it
    // gone, the first listing fails.
    fs::remove(m_webview);
    auto outcome = remove_profile_store(*m_profile);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().stage, "enumerate-error");

    // 600 characters of two bytes make 1200 bytes. The record keeps 1024 of them, 512 whole
    // characters.
    std::string long_text;
    for (int i = 0; i < 600; ++i)
        long_text += "\xc3\xa9";   // two bytes, one character
    EXPECT_EQ(record_disposal_outcome(*m_profile, std::unexpected(DisposalFailure { "remove-error", long_text })), 78);
    auto record = last_record();
    EXPECT_EQ(record["kind"], "webview-dispose-failed");
    EXPECT_EQ(record["details"]["verifiedAbsent"], false);
    EXPECT_EQ(record["details"]["stage"], "remove-error");
    EXPECT_EQ(record["details"]["webviewStoreId"], m_profile->webview_store_id_text());
    EXPECT_EQ(record["details"]["message"], long_text.substr(0, 1024));

    EXPECT_EQ(record_disposal_outcome(*m_profile, std::unexpected(DisposalFailure { "timeout", "" })), 78);
    EXPECT_EQ(last_record()["details"]["message"], "");
}

}
}

namespace tavrin_vazi_lib::release_qa {
namespace {

TEST(StoreRemovalTimeLimit, a_removal_that_does_not_finish_in_time_is_a_timeout)
{
    auto finished = run_within_time_limit([] { return std::expected<void, DisposalFailure> {}; }, std::chrono::seconds(5));
    EXPECT_TRUE(finished);
    auto failed = run_within_time_limit(
        [] { return std::expected<void, DisposalFailure>(std::unexpect, DisposalFailure { "remove-error", "busy" }); },
        std::chrono::seconds(5));
    // A failure of the removal itself is passed through unchanged, not reported as a timeout.
    EXPECT_EQ(failed.error(), (DisposalFailure { "remove-error", "busy" }));

    // The removal waits on a gate that only opens after the limit has passed.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the lambda, which needs its own copy because it may still
    // be waiting after the call has returned.
    auto opened = gate->get_future().share();
    auto late = run_within_time_limit(
        [opened] {
            opened.wait();
            return std::expected<void, DisposalFailure> {};
        },
        std::chrono::milliseconds(20));
    // The gate opens only after the call has returned, so a call that waited for its removal to
    // finish would hang here. Opening it lets the late removal end.
    gate->set_value();
    EXPECT_EQ(late.error(), (DisposalFailure { "timeout", "" }));
}

}
}
