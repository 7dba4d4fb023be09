// The revert confirmation stores on a clock the test moves, and the two checks every reverted
// path passes: the path check and the working file's identity, against real files and Git.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "git/git_workspace/revert.hpp"
#include "git/git_workspace/revert_all.hpp"
#include "git/git_workspace/revert_confirmation.hpp"
#include "git_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::git_workspace;
using namespace std::chrono_literals;

// The expected answer for a token that was redeemed, pruned by age, evicted for room or issued by
// the other store. The text does not tell these causes apart, so each test has to arrange exactly
// the one it means.
constexpr const char* used = "This revert confirmation expired or was already used. Refresh and confirm again.";
// The expected answer, from issue and redeem alike, once a store has met a fault.
constexpr const char* unavailable = "Revert confirmation is unavailable. Try again.";

/// A monotonic clock the test sets, which can be told to throw.
struct TestClock {
    // The tests only move this forward, so the age of a token is an exact number of seconds.
    std::chrono::steady_clock::time_point now {};
    bool fail = false;
    // The returned function holds a pointer to this object, so changes to now and fail reach
    // stores that already exist. The clock must therefore outlive the stores and stay where it is,
    // which is why each test declares it first.
    ConfirmationClock function()
    {
        return [this] {
            if (fail)
                throw std::runtime_error("clock fault");
            return now;
        };
    }
};

RevertInspection record(const std::string& path)
{
    // Only the path is filled in; it is the one field the tests read back.
    RevertInspection inspection;
    inspection.path = path;
    return inspection;
}

TEST(RevertConfirmationStore, a_token_is_redeemed_once)
{
    TestClock clock;
    RevertConfirmations stores(clock.function());
    // The token is made first and handed to issue, which files the record under it and returns the
    // same token or an error sentence.
    auto token = stores.single_path().issue(stores.new_token(), record("a.txt"));
    ASSERT_TRUE(token) << token.error();
    // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters. Index 14 follows 8
    // digits, a hyphen, 4 digits and a hyphen, and holds the version digit, 4 for a random UUID.
    EXPECT_EQ(token->size(), 36u);
    EXPECT_EQ((*token)[14], '4');
    auto first = stores.single_path().redeem(*token);
    ASSERT_TRUE(first);
    // A successful redeem may also hold StaleConfirmation, so success alone does not prove that
    // the record came back.
    ASSERT_TRUE(std::holds_alternative<RevertInspection>(*first));
    EXPECT_EQ(std::get<RevertInspection>(*first).path, "a.txt");
    auto second = stores.single_path().redeem(*token);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), used);
}

TEST(RevertConfirmationStore, a_token_is_stale_at_300_seconds_and_gone_after_a_later_issue)
{
    TestClock clock;
    RevertConfirmations stores(clock.function());
    auto& store = stores.single_path();
    // All three are issued at the same instant, so each can test one thing: redeemed at 299
    // seconds, redeemed at 300, and pruned at 300 without being redeemed.
    auto just_valid = store.issue(stores.new_token(), record("a"));
    auto stale = store.issue(stores.new_token(), record("b"));
    auto pruned = store.issue(stores.new_token(), record("c"));
    clock.now += 299s;
    auto valid = store.redeem(*just_valid);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(std::holds_alternative<RevertInspection>(*valid));
    // 299 + 1 = 300 seconds, the first age that counts as stale. Stale is a successful answer with
    // its own type, not an error.
    clock.now += 1s;
    auto old = store.redeem(*stale);
    ASSERT_TRUE(old);
    EXPECT_TRUE(std::holds_alternative<StaleConfirmation>(*old));
    // Used up even when stale.
    EXPECT_EQ(store.redeem(*stale).error(), used);
    // A later issue prunes every entry of 300 seconds or more.
    ASSERT_TRUE(store.issue(stores.new_token(), record("d")));
    // This token is as old as the stale one and was never redeemed. Without the issue just before,
    // it would answer StaleConfirmation; the error shows that its entry is gone.
    EXPECT_EQ(store.redeem(*pruned).error(), used);
}

TEST(RevertConfirmationStore, a_full_store_evicts_its_oldest_entry)
{
    struct Case {
        const char* name;
        std::size_t capacity;
    };
    // The capacity also selects the store: 64 means single path, anything else revert all. A
    // changed limit has to be changed here and in both comparisons with 64 below.
    for (auto [name, capacity] : { Case { "single path", 64 }, Case { "revert all", 8 } }) {
        TestClock clock;
        RevertConfirmations stores(clock.function());
        std::vector<std::string> tokens;
        // The bound is inclusive, so one token more than the capacity is issued: 65 or 9.
        for (std::size_t at = 0; at <= capacity; ++at) {
            // Distinct times make the first token clearly the oldest. At the last of 65 issues it
            // is 64 seconds old, far below 300, so only the capacity can have removed it.
            clock.now += 1s;
            auto token = capacity == 64 ? stores.single_path().issue(stores.new_token(), record("p"))
                                        : stores.revert_all().issue(stores.new_token(), BulkRevertInspection {});
            ASSERT_TRUE(token) << name;
            tokens.push_back(*token);
        }
        // A stale answer would count as a value too, but no token here gets old enough for that.
        auto redeem = [&](const std::string& token) {
            return capacity == 64 ? stores.single_path().redeem(token).has_value() : stores.revert_all().redeem(token).has_value();
        };
        EXPECT_FALSE(redeem(tokens.front())) << name << ": the oldest left at the issue past capacity";
        // Each later token is still there, so the extra issue pushed out one entry and no more.
        for (std::size_t at = 1; at < tokens.size(); ++at)
            EXPECT_TRUE(redeem(tokens[at])) << name << " " << at;
    }
}

TEST(RevertConfirmationStore, a_token_is_found_only_in_the_store_that_issued_it)
{
    TestClock clock;
    RevertConfirmations stores(clock.function());
    auto single = stores.single_path().issue(stores.new_token(), record("a"));
    auto all = stores.revert_all().issue(stores.new_token(), BulkRevertInspection {});
    // The wrong store is asked first on purpose: the redemptions that follow show that a failed
    // lookup elsewhere does not use the token up.
    EXPECT_EQ(stores.revert_all().redeem(*single).error(), used);
    EXPECT_EQ(stores.single_path().redeem(*all).error(), used);
    EXPECT_TRUE(stores.single_path().redeem(*single));
    EXPECT_TRUE(stores.revert_all().redeem(*all));
}

TEST(RevertConfirmationStore, a_fault_inside_one_store_makes_it_unusable_and_leaves_the_other)
{
    TestClock clock;
    RevertConfirmations stores(clock.function());
    auto kept = stores.single_path().issue(stores.new_token(), record("a"));
    clock.fail = true;
    // The call that meets the fault lets the clock's exception through; later calls to this store
    // return a sentence instead.
    EXPECT_THROW((void)stores.revert_all().issue(stores.new_token(), BulkRevertInspection {}), std::runtime_error);
    // The clock works again from here, so the refusals below come from what the store remembers
    // and not from a second fault.
    clock.fail = false;
    EXPECT_EQ(stores.revert_all().issue(stores.new_token(), BulkRevertInspection {}).error(), unavailable);
    // This token was never issued, yet the answer is not the one for an unknown token: the
    // unusable state is reported ahead of any lookup.
    EXPECT_EQ(stores.revert_all().redeem("anything").error(), unavailable);
    auto redeemed = stores.single_path().redeem(*kept);
    ASSERT_TRUE(redeemed);
    EXPECT_TRUE(std::holds_alternative<RevertInspection>(*redeemed));
    EXPECT_TRUE(stores.single_path().issue(stores.new_token(), record("b")));
}

TEST(RevertConfirmationStore, a_failing_random_source_throws)
{
    // The second argument replaces the random source. Its error is returned as a value, and
    // new_token turns it into an exception.
    RevertConfirmations stores([] { return std::chrono::steady_clock::now(); },
        []() -> std::expected<tavrin_vazi_lib::release_qa::Uuid, std::string> { return std::unexpected("no entropy"); });
    EXPECT_THROW((void)stores.new_token(), std::runtime_error);
}

TEST(SymlinkIdentity, targets_compare_as_paths)
{
    // Doubled and trailing slashes and an inner "." do not count. A plain comparison of the
    // strings would see a changed link in each of these pairs.
    EXPECT_EQ(SymlinkIdentity { "a//b/" }, SymlinkIdentity { "a/b" });
    EXPECT_EQ(SymlinkIdentity { "a/./b" }, SymlinkIdentity { "a/b" });
    EXPECT_EQ(SymlinkIdentity { "/x/y" }, SymlinkIdentity { "//x/y" });
    EXPECT_NE(SymlinkIdentity { "/a" }, SymlinkIdentity { "a" });
    // A leading "./" does count, unlike the "." in the middle above.
    EXPECT_NE(SymlinkIdentity { "./a" }, SymlinkIdentity { "a" });
    EXPECT_NE(SymlinkIdentity { "a/b" }, SymlinkIdentity { "a/c" });
}

class RevertPathCheckTest : public tavrin_test::GitWorkspaceFixture {
protected:
    void SetUp() override
    {
        // The base class has to run first, since everything below is created inside its
        // repository.
        GitWorkspaceFixture::SetUp();
        commit_named("a.txt", "a\n", "first");
        write("dir/inner.txt", "i\n");
        fs::create_symlink("dir", repository() / "linked");
        fs::create_symlink("missing-target", repository() / "dangling");
        // A blocking open of a pipe waits for a writer, so code that opened it like a file could
        // hang.
        ASSERT_EQ(::mkfifo((repository() / "pipe").c_str(), 0644), 0);
    }

    // Resolved, because the test compares returned paths as text with this prefix, and a temporary
    // folder may itself lie behind a symlink.
    fs::path root() const { return fs::canonical(repository()); }
};

TEST_F(RevertPathCheckTest, paths_and_identities_of_the_edge_cases)
{
    constexpr const char* outside = "Choose one file inside the Git repository to revert";
    constexpr const char* parent = "A parent of this file is a symlink or is not a directory. Revert it manually after inspecting the path.";
    constexpr const char* folder = "Choose one file, not a folder, to revert";
    // Git hashes the bytes as they lie on disk here, without line-ending conversion or clean
    // filters.
    const std::string a_id = git_line({ "hash-object", "--no-filters", "a.txt" });
    struct Case {
        std::string path;
        std::string refusal; // empty: accepted
        std::string identity; // "absent", "file <id> <mode>", "link <target>", or a refusal of the identity
    };
    // 4,096 bytes in pieces of 200 (a longer name is no file name at all).
    std::string longest;
    // The first piece adds 200 bytes and each later one 201 with its slash: 20 pieces make 200 +
    // 19 * 201 = 4019, and a slash with 76 more bytes reaches 4096.
    while (longest.size() < 4096)
        longest += (longest.empty() ? "" : "/") + std::string(std::min<std::size_t>(200, 4096 - longest.size() - (longest.empty() ? 0 : 1)), 'x');
    ASSERT_EQ(longest.size(), 4096u);
    // At 4,096 bytes the path passes the check and only the system refuses it, once the root is
    // put in front; one byte more fails the check itself. "linked" is accepted as a link, while a
    // path through it is refused.
    std::vector<Case> cases {
        { longest, "", "Could not inspect the file to revert: File name too long" },
        { longest + "x", outside, "" },
        { "", outside, "" },
        { "a//b", outside, "" },
        { "/a", outside, "" },
        { "a/", outside, "" },
        { ".", outside, "" },
        { "..", outside, "" },
        { "dir/../a.txt", outside, "" },
        { ".git/config", outside, "" },
        { "dir/.GIT/x", outside, "" },
        { "deep/er/.Git", outside, "" },
        { "linked/inner.txt", parent, "" },
        { "a.txt/x", parent, "" },
        { "dir", folder, "" },
        { "nowhere/at/all.txt", "", "absent" },
        { "a.txt", "", "file " + a_id + " 644" },
        { "dangling", "", "link missing-target" },
        { "linked", "", "link dir" },
        { "pipe", "", "This path is not a regular file or symlink. Revert it manually." },
    };
    for (const auto& c : cases) {
        auto label = c.path.substr(0, 40);
        auto checked = check_revert_path(root(), c.path);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(checked) << label;
            EXPECT_EQ(checked.error(), c.refusal) << label;
            // The identity call is made without relying on the check before it, and must refuse
            // with the same sentence.
            auto identity = working_file_identity(root(), c.path, 10s);
            ASSERT_FALSE(identity) << label;
            EXPECT_EQ(identity.error(), c.refusal) << label;
            continue;
        }
        ASSERT_TRUE(checked) << label << ": " << checked.error();
        // Links stay unresolved: "linked" comes back as the link's own path and not as that of
        // dir.
        EXPECT_EQ(checked->string(), root().string() + "/" + c.path) << label;
        auto identity = working_file_identity(root(), c.path, 10s);
        // Errors and the three kinds of identity are folded into one string, so a single
        // comparison covers them. Permissions print in octal without a leading zero.
        std::string shown;
        if (!identity)
            shown = identity.error();
        else if (std::holds_alternative<AbsentFile>(*identity))
            shown = "absent";
        else if (auto* file = std::get_if<RegularFileIdentity>(&*identity))
            shown = "file " + file->object_id + " " + fmt::format("{:o}", file->permissions);
        else
            shown = "link " + std::get<SymlinkIdentity>(*identity).target;
        EXPECT_EQ(shown, c.identity) << label;
    }
}

TEST_F(RevertPathCheckTest, a_permission_change_changes_the_identity_and_an_append_while_hashing_is_refused)
{
    auto before = working_file_identity(root(), "a.txt", 10s);
    // Only the mode changes, so the object id has to stay equal while the identities differ.
    fs::permissions(repository() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
    auto after = working_file_identity(root(), "a.txt", 10s);
    ASSERT_TRUE(before && after);
    EXPECT_NE(*before, *after);
    EXPECT_EQ(std::get<RegularFileIdentity>(*before).object_id, std::get<RegularFileIdentity>(*after).object_id);

    use_fake_git("append-while-hashing");
    // Tells the fake Git which file to append to while it is asked for the hash.
    env().set("FAKE_GIT_TARGET", (repository() / "a.txt").string());
    auto appended = working_file_identity(root(), "a.txt", 10s);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "The working file changed while it was inspected. Try again.");
}

}
