// Pull requests: the records made of GitHub's answers (fixtures as the real GitHub CLI prints
// them), the branch-name check, and the list, view and find commands run through real gh
// against the stand-in of GitHub's API.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/github_pr/branch_checks.hpp"
#include "git/github_pr/pull_requests.hpp"
#include "git/github_pr/records.hpp"
#include "github_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::github_pr;
using nlohmann::json;

// `gh pr view --json <pull-request fields>` of the stand-in's first pull request, as gh 2.23 printed it.
const json viewed = json::parse(R"({"author":{"id":"U_2","is_bot":false,"login":"octocat","name":"octocat"},"baseRefName":"main","body":"",
  "headRefName":"widget","headRefOid":"aaaa","headRepositoryOwner":{"id":"U_1","login":"octo"},"isDraft":false,"mergeStateStatus":"CLEAN",
  "mergeable":"MERGEABLE","mergedAt":null,"number":1,"reviewDecision":"APPROVED","state":"OPEN",
  "statusCheckRollup":[{"__typename":"CheckRun","completedAt":"0001-01-01T00:00:00Z","conclusion":"SUCCESS","detailsUrl":"https://example/ci/1",
  "name":"build","startedAt":"0001-01-01T00:00:00Z","status":"COMPLETED","workflowName":""}],"title":"Add the widget",
  "updatedAt":"2026-12-01T10:00:00Z","url":"https://github.com/octo/demo/pull/1"})");

// `gh api repos/O/R` for a writer: GitHub leaves the merge settings out.
const json writer_repository = json::parse(R"({"default_branch":"main","permissions":{"admin":false,"maintain":false,"push":true,"triage":true,"pull":true}})");

// Baseline viewer for the record tests: maintain permission and one merge method, enough for the
// viewer to merge. Cases that need less pass their own RepositoryInfo.
RepositoryInfo maintainer() { return RepositoryInfo { "main", "maintain", { "squash" }, false }; }

// The repository answer is read leniently: permission and merge settings fall back to "none", an
// empty list or false when absent, while a missing default branch refuses the whole record.
TEST(PullRequestRecords, repository_information)
{
    auto info = repository_info_from_json(writer_repository);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->permission, "write");
    EXPECT_TRUE(info->merge_methods.empty());
    EXPECT_FALSE(info->allow_auto_merge);
    // None of the allow_ settings is in this answer, so the empty method list above means "not
    // told" rather than "none enabled". This flag is what tells the two apart.
    EXPECT_TRUE(merge_methods_withheld(writer_repository));

    struct Case {
        json value;
        std::string permission;
        std::vector<std::string> methods;
        bool automatic;
    };
    // Only real booleans count: in the third row the string "true" for triage leaves the
    // permission at "read", and the string for squash keeps it out of the methods. In the second
    // row the methods come out as squash, merge, rebase, although json stores the keys
    // alphabetically, so the order is fixed by the reader.
    const Case cases[] {
        { { { "default_branch", "dev" } }, "none", {}, false },
        { { { "default_branch", "dev" }, { "permissions", { { "admin", true } } }, { "allow_squash_merge", true }, { "allow_merge_commit", true },
              { "allow_rebase_merge", true }, { "allow_auto_merge", true } },
            "admin", { "squash", "merge", "rebase" }, true },
        { { { "default_branch", "dev" }, { "permissions", { { "pull", true }, { "triage", "true" } } }, { "allow_rebase_merge", true },
              { "allow_squash_merge", "true" } },
            "read", { "rebase" }, false },
        { { { "default_branch", "dev" }, { "permissions", { { "triage", true } } } }, "triage", {}, false },
    };
    for (const auto& c : cases) {
        auto read = repository_info_from_json(c.value);
        ASSERT_TRUE(read) << c.value;
        EXPECT_EQ(read->default_branch, "dev");
        EXPECT_EQ(read->permission, c.permission) << c.value;
        EXPECT_EQ(read->merge_methods, c.methods) << c.value;
        EXPECT_EQ(read->allow_auto_merge, c.automatic) << c.value;
    }
    // An empty name, an absent key, an array instead of an object and a number all end in the same
    // refusal.
    for (json refused : { json::parse(R"({"default_branch":""})"), json::parse("{}"), json::parse("[]"), json::parse(R"({"default_branch":1})") })
        EXPECT_EQ(repository_info_from_json(refused), std::unexpected(std::string("GitHub did not report a default branch."))) << refused;
    // This answer uses other key names for the same settings, yet gives the same order: squash
    // comes before rebase, and the disabled merge commit is left out.
    EXPECT_EQ(merge_methods_from_view(json::parse(R"({"mergeCommitAllowed":false,"rebaseMergeAllowed":true,"squashMergeAllowed":true})")),
        (std::vector<std::string> { "squash", "rebase" }));
}

TEST(PullRequestRecords, a_viewed_pull_request_in_its_key_order)
{
    auto pull = pull_request_from_json("octo/demo", viewed, maintainer());
    ASSERT_TRUE(pull);
    // Comparing the dumped text pins the order of the keys as well as their values, so moving or
    // adding a field in to_json fails here.
    EXPECT_EQ(to_json(*pull).dump(),
        R"({"repository":"octo/demo","number":1,"url":"https://github.com/octo/demo/pull/1","title":"Add the widget","body":"","state":"OPEN",)"
        R"("isDraft":false,"headRefName":"widget","baseRefName":"main","headOid":"aaaa","mergeable":"MERGEABLE","mergeStateStatus":"CLEAN",)"
        R"("reviewDecision":"APPROVED","checks":[{"name":"build","state":"SUCCESS","url":"https://example/ci/1"}],)"
        R"("updatedAt":"2026-12-01T10:00:00Z","canMerge":true,"viewerCanMerge":true,"autoMergeAllowed":false,"mergeMethods":["squash"]})");
    // The owner of the head branch is kept in the record but does not appear in the JSON above.
    EXPECT_EQ(pull->head_owner_login, "octo");
}

// Each case starts from the same good pull request and changes one or a few fields, so a different
// result can be traced to those fields.
TEST(PullRequestRecords, state_number_checks_and_the_merge_judgement)
{
    auto with = [](json changes) {
        json value = viewed;
        // A merge patch removes a key whose new value is null and replaces arrays whole. A case
        // that passes nullptr therefore tests an absent field, not a null one.
        value.merge_patch(changes);
        return value;
    };
    // Gives the state or, when the record is refused, the error sentence, so accepted and refused
    // cases can be written the same way.
    auto state_of = [&](json changes) {
        auto pull = pull_request_from_json("octo/demo", with(std::move(changes)), maintainer());
        return pull ? pull->state : pull.error();
    };
    EXPECT_EQ(state_of({ { "state", "open" } }), "OPEN");
    // mergedAt outranks the state: the fixture still says OPEN, yet a value other than null, even
    // false or an empty string, makes the pull request MERGED.
    EXPECT_EQ(state_of({ { "mergedAt", false } }), "MERGED");
    EXPECT_EQ(state_of({ { "mergedAt", "" } }), "MERGED");
    EXPECT_EQ(state_of({ { "state", "DRAFTING" } }), "GitHub returned an unknown pull request state.");
    // An answer that is not an object gets the state sentence, not the one about the number.
    EXPECT_EQ(pull_request_from_json("octo/demo", json::array(), maintainer()),
        std::unexpected(std::string("GitHub returned an unknown pull request state.")));
    EXPECT_EQ(state_of({ { "number", -1 } }), "GitHub did not report a pull request number.");
    EXPECT_EQ(state_of({ { "number", 1.5 } }), "GitHub did not report a pull request number.");
    // Zero passes here, while negative and fractional numbers do not. The rows of a list are
    // stricter and refuse zero.
    EXPECT_EQ(state_of({ { "number", 0 } }), "OPEN");

    // A refused record also gives false here, so the expectations of true prove both that the
    // record was read and that it can be merged.
    auto can_merge = [&](json changes, RepositoryInfo info = maintainer()) {
        auto pull = pull_request_from_json("octo/demo", with(std::move(changes)), info);
        return pull && pull->can_merge;
    };
    // Absent checks, an empty review decision and a draft flag that is not a boolean do not stand
    // in the way of a merge.
    EXPECT_TRUE(can_merge({ { "statusCheckRollup", nullptr }, { "reviewDecision", "" }, { "isDraft", "yes" } }));
    EXPECT_TRUE(can_merge({ { "mergeStateStatus", "has_hooks" } }));
    // One failed check is enough to block, even though mergeStateStatus is still CLEAN. The
    // lower-case conclusion shows that case is ignored.
    EXPECT_FALSE(can_merge({ { "statusCheckRollup", { { { "conclusion", "failure" } } } } }));
    EXPECT_FALSE(can_merge({ { "isDraft", true } }));
    EXPECT_FALSE(can_merge({ { "reviewDecision", "CHANGES_REQUESTED" } }));
    EXPECT_FALSE(can_merge({ { "mergeStateStatus", "BLOCKED" } }));
    EXPECT_FALSE(can_merge({ { "mergeable", "CONFLICTING" } }));
    EXPECT_TRUE(can_merge(json::object()));
    // A perfectly mergeable pull request still needs a viewer who may merge and at least one merge
    // method: triage is too little, and admin with no methods fails too.
    EXPECT_FALSE(can_merge(json::object(), RepositoryInfo { "main", "triage", { "squash" }, false }));
    EXPECT_FALSE(can_merge(json::object(), RepositoryInfo { "main", "admin", {}, false }));

    struct Check {
        json element;
        std::string name, state, url;
    };
    // A key that is present wins even when its value is unusable. A null name gives "Unknown
    // check" instead of falling back to context, and a numeric detailsUrl gives an empty link
    // instead of targetUrl. A blank conclusion, however, does fall through to the status, which is
    // put in upper case.
    const Check checks[] {
        { { { "name", nullptr }, { "context", "ci" } }, "Unknown check", "UNKNOWN", "" },
        { { { "context", "ci/lint" }, { "state", "pending" }, { "targetUrl", "https://t" } }, "ci/lint", "PENDING", "https://t" },
        { { { "name", "build" }, { "conclusion", "  " }, { "status", "completed" } }, "build", "COMPLETED", "" },
        { json::object(), "Unknown check", "UNKNOWN", "" },
        { 7, "Unknown check", "UNKNOWN", "" },
        { { { "name", "" }, { "detailsUrl", 3 }, { "targetUrl", "https://t" } }, "", "UNKNOWN", "" },
    };
    for (const auto& c : checks) {
        // The patch replaces the fixture's own check with this single element. Even the bare
        // number 7 must come out as one check, not be dropped, which the size test below confirms.
        auto pull = pull_request_from_json("octo/demo", with({ { "statusCheckRollup", json::array({ c.element }) } }), maintainer());
        ASSERT_TRUE(pull);
        ASSERT_EQ(pull->checks.size(), 1u);
        EXPECT_EQ(pull->checks[0].name, c.name) << c.element;
        EXPECT_EQ(pull->checks[0].state, c.state) << c.element;
        EXPECT_EQ(pull->checks[0].url, c.url) << c.element;
    }
}

TEST(PullRequestRecords, list_rows_and_identity)
{
    // Same patch rule as above: a null author in a case means the row has no author key at all.
    auto row = [](json changes) {
        json value = json::parse(R"({"author":{"login":"octocat"},"baseRefName":"main","headRefName":"widget","isDraft":false,"number":1,
          "state":"OPEN","title":"Add the widget","updatedAt":"2026-12-01T10:00:00Z","url":"https://github.com/octo/demo/pull/1"})");
        value.merge_patch(changes);
        return value;
    };
    // Two rows with a limit of 2 are accepted, so the limit is inclusive. The second row's link
    // differs from the requested repository only in letter case, which must not count as another
    // repository.
    auto rows = pr_summaries_from_json("octo/demo", json::array({ row(json::object()), row({ { "author", nullptr }, { "url", "HTTPS://GitHub.com/Octo/Demo/pull/1" } }) }), 2);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds rows.
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(to_json((*rows)[0]).dump(),
        R"({"repository":"octo/demo","number":1,"url":"https://github.com/octo/demo/pull/1","title":"Add the widget","state":"OPEN",)"
        R"("isDraft":false,"headRefName":"widget","baseRefName":"main","updatedAt":"2026-12-01T10:00:00Z","authorLogin":"octocat"})");
    EXPECT_EQ((*rows)[1].author_login, std::nullopt);

    // Three rows against a limit of 2 refuse the whole list rather than cut it short, and one bad
    // row does the same. The number 1.0 is refused although it is whole, because JSON reads it as
    // floating point.
    const std::pair<json, std::string> refusals[] {
        { json::object(), "GitHub returned an invalid pull request list." },
        { json::array({ row(json::object()), row(json::object()), row(json::object()) }), "GitHub returned more pull requests than requested." },
        { json::array({ row({ { "number", 0 } }) }), "GitHub did not report a valid pull request number." },
        { json::array({ row({ { "number", -2 } }) }), "GitHub did not report a valid pull request number." },
        { json::array({ row({ { "number", 1.0 } }) }), "GitHub did not report a valid pull request number." },
        { json::array({ row({ { "url", "https://github.com/octo/other/pull/1" } }) }), "GitHub returned a pull request outside the requested repository." },
        { json::array({ row({ { "state", "DRAFT" } }) }), "GitHub returned an unknown pull request state." },
    };
    for (const auto& [value, sentence] : refusals)
        EXPECT_EQ(pr_summaries_from_json("octo/demo", value, 2), std::unexpected(sentence)) << value;

    auto pull = *pull_request_from_json("octo/demo", viewed, maintainer());
    // Repository names are compared without regard to case, as OCTO/demo shows, but branch names
    // are not: "Widget" is refused below.
    EXPECT_TRUE(ensure_pull_request_identity(pull, "OCTO/demo", "widget", "main", "aaaa"));
    EXPECT_EQ(ensure_pull_request_identity(pull, "octo/demo", "Widget", "main", std::nullopt),
        std::unexpected(std::string("GitHub returned a pull request for a different source or target. Refresh before retrying.")));
    // Here the names match and only the commit differs, which has its own sentence, so the caller
    // can tell a moved head from a wrong pull request.
    EXPECT_EQ(ensure_pull_request_identity(pull, "octo/demo", "widget", "main", "bbbb"),
        std::unexpected(std::string("The remote pull request head changed while the branch was being published. Refresh and review the "
                                    "remote commit before retrying.")));
}

TEST(PullRequestRecords, repository_names_and_branch_names)
{
    // Both owner and name may be exactly 100 characters long. The refused list adds one more
    // letter to each side in turn.
    const std::string part100(100, 'a');
    for (const std::string& name : std::vector<std::string> { "octo/demo", "o.o/d_d-d", part100 + "/" + part100, "a/.x" })
        EXPECT_TRUE(validate_repository(name)) << name;
    // A leading dot is allowed in a repository name ("a/.x" above), but a part that is just "." or
    // ".." is refused, as is a leading hyphen on either side.
    for (const std::string& name : std::vector<std::string> { "octo", "octo/demo/x", "/demo", "octo/", "-octo/demo", "octo/-demo", "octo/..", "./demo", "octo/de mo",
             part100 + "a/demo", "octo/" + part100 + "a" })
        EXPECT_EQ(validate_repository(name), std::unexpected(std::string("GitHub repository must be an owner/repository name."))) << name;

    // 128 letters of two bytes each make 256 bytes, one over the limit of 255 that the plain "a"
    // names show. The name has only 128 characters, so its refusal proves that branch names are
    // measured in bytes.
    std::string two_byte_128;
    for (int i = 0; i < 128; ++i)
        two_byte_128 += "\xc3\xa9";
    for (const std::string& name : std::vector<std::string> { std::string(255, 'a'), "feature/x.lock", "a/.b", "caf\xc3\xa9" })
        EXPECT_TRUE(validate_ref(name, "New branch")) << name;
    // The literals are split before "b" because a hex escape takes as many hex digits as follow,
    // and b is one. The cases cover Unicode spaces (no-break and ideographic) and the delete
    // character besides the ASCII ones.
    for (const std::string& name : std::vector<std::string> { std::string(256, 'a'), std::string(), two_byte_128, "-x", "/x", "x.", "x/", "a..b", "a@{b", "a//b", "a b", "a\tb",
             "a\xc2\xa0" "b", "a\xe3\x80\x80" "b", "a\x7f" "b", "a~b", "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b" })
        EXPECT_EQ(validate_ref(name, "New branch"), std::unexpected(std::string("New branch is not a valid Git branch name."))) << name;
}

TEST(PullRequestQuery, checks_the_request_and_builds_the_arguments)
{
    // With nothing given, the query falls back to open pull requests and a limit of 30.
    auto query = pr_list_query("octo/demo", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(query);
    EXPECT_EQ(pr_list_arguments("octo/demo", *query),
        (std::vector<std::string> { "pr", "list", "--repo", "github.com/octo/demo", "--state", "open", "--limit", "30", "--json",
            "number,url,title,state,isDraft,headRefName,baseRefName,updatedAt,author" }));
    query = pr_list_query("octo/demo", "  author:octocat  ", "all", 50);
    ASSERT_TRUE(query);
    auto arguments = pr_list_arguments("octo/demo", *query);
    // The first four arguments, up to the repository, were checked above and are skipped. The
    // search is trimmed and comes last; without one, the flag is left out entirely.
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 4, arguments.end()),
        (std::vector<std::string> { "--state", "all", "--limit", "50", "--json", pr_list_fields, "--search", "author:octocat" }));
    // A search of blanks counts as no search, not as an error.
    EXPECT_EQ(pr_list_query("octo/demo", "   ", std::nullopt, std::nullopt)->search, std::nullopt);

    // 256 letters take 512 bytes and are still accepted, so the search limit counts characters,
    // unlike the byte limit for branch names. One more letter is refused below.
    std::string letters_256;
    for (int i = 0; i < 256; ++i)
        letters_256 += "\xc3\xa9";
    EXPECT_TRUE(pr_list_query("octo/demo", letters_256, std::nullopt, std::nullopt));
    const std::string search_sentence = "Pull request search must be at most 256 characters without control characters.";
    const struct {
        std::string repository;
        std::optional<std::string> search, state;
        std::optional<std::uint64_t> limit;
        std::string sentence;
    } refusals[] {
        { "bad", std::nullopt, "OPEN", std::nullopt, "GitHub repository must be an owner/repository name." },
        { "octo/demo", std::nullopt, "OPEN", std::nullopt, "Pull request state must be open, closed, merged, or all." },
        { "octo/demo", std::nullopt, std::nullopt, 0, "Request between 1 and 50 pull requests at a time." },
        { "octo/demo", std::nullopt, std::nullopt, 51, "Request between 1 and 50 pull requests at a time." },
        { "octo/demo", letters_256 + "x", std::nullopt, std::nullopt, search_sentence },
        { "octo/demo", "a\tb", std::nullopt, std::nullopt, search_sentence },
        { "octo/demo", "a\nb", std::nullopt, std::nullopt, search_sentence },
    };
    for (const auto& c : refusals)
        EXPECT_EQ(pr_list_query(c.repository, c.search, c.state, c.limit), std::unexpected(c.sentence)) << c.sentence;
}

// Runs the commands in a signed-in checkout with one commit and a GitHub origin. An answer is
// either the data or a plain string with the error sentence, which is why tests compare results
// directly with text.
class PullRequestCommandTest : public tavrin_test::GitHubFixture {
protected:
    void SetUp() override
    {
        GitHubFixture::SetUp();
        sign_in();
        commit_named("README.md", "demo\n");
        // The origin is written Octo/Demo while the tests ask for octo/demo, so each successful
        // list also shows that the comparison ignores case.
        set_origin("git@github.com:Octo/Demo.git");
    }
    nlohmann::ordered_json list(json extra = json::object())
    {
        json arguments = { { "cwd", cwd() }, { "repository", "octo/demo" } };
        // Values in extra overwrite the defaults, which lets a test replace the repository as well
        // as add a state, search or limit.
        arguments.update(extra);
        return call("github_pr_list", arguments);
    }
    static std::vector<int> numbers(const nlohmann::ordered_json& rows)
    {
        std::vector<int> found;
        // If the command answered with an error sentence, indexing it by "number" throws, so the
        // test fails instead of seeing an empty list.
        for (const auto& row : rows)
            found.push_back(row["number"].get<int>());
        return found;
    }
};

TEST_F(PullRequestCommandTest, lists_filters_and_searches)
{
    EXPECT_EQ(numbers(list()), (std::vector<int> { 1, 4, 5 }));
    EXPECT_EQ(numbers(list({ { "state", "merged" } })), (std::vector<int> { 2 }));
    EXPECT_EQ(numbers(list({ { "state", "all" }, { "search", "author:octocat" } })), (std::vector<int> { 1, 3, 5 }));
    EXPECT_EQ(list({ { "state", "closed" }, { "limit", 1 } }).size(), 1u);
    auto first = list()[0];
    EXPECT_EQ(first["authorLogin"], "octocat");
    EXPECT_EQ(first["repository"], "octo/demo");
    // Operations are in call order, and each of these lists sends one, so index 2 belongs to the
    // third call, the one with a search. A search goes through a different operation than a plain
    // list.
    auto ops = operations();
    EXPECT_EQ(ops[0], "PullRequestList");
    EXPECT_EQ(ops[2], "PullRequestSearch");
    // The repository and type are added to the user's words, which keeps the search inside this
    // repository. The state "all" adds no qualifier.
    EXPECT_EQ(requests()[2]["variables"]["q"], "author:octocat repo:octo/demo type:pr");
}

TEST_F(PullRequestCommandTest, a_list_needs_the_projects_own_origin)
{
    git_raw({ "remote", "set-url", "origin", "git@github.com:octo/other.git" });
    EXPECT_EQ(list(), "This project's GitHub repository changed. Refresh before listing pull requests.");
    git_raw({ "remote", "set-url", "origin", "https://gitlab.example.invalid/octo/demo.git" });
    EXPECT_EQ(list(), "Connect this project to a GitHub repository before listing pull requests.");
    // Both refusals come from the local origin alone, before anything is sent to GitHub.
    EXPECT_TRUE(requests().empty());
    // The origin still points elsewhere and the state is invalid too, but the malformed repository
    // name is reported first.
    EXPECT_EQ(list({ { "repository", "bad" }, { "state", "OPEN" } }), "GitHub repository must be an owner/repository name.");
}

TEST_F(PullRequestCommandTest, views_one_with_its_checks)
{
    auto pull = call("github_pr_view", { { "cwd", cwd() }, { "repository", "octo/demo" }, { "number", 1 } });
    ASSERT_TRUE(pull.is_object()) << pull;
    EXPECT_EQ(pull["canMerge"], true);
    EXPECT_EQ(pull["mergeMethods"], json::array({ "squash", "rebase" }));
    EXPECT_EQ(pull["autoMergeAllowed"], true);
    EXPECT_EQ(pull["checks"].dump(), R"([{"name":"build","state":"SUCCESS","url":"https://ci.example.invalid/1"},{"name":"lint","state":"SUCCESS","url":"https://ci.example.invalid/2"}])");
    EXPECT_EQ(pull["body"], "Adds it.");
    // The repository answer already holds the merge settings here, so no further query is needed
    // for them. The repository is read before the pull request because canMerge depends on both.
    EXPECT_EQ(operations(), (std::vector<std::string> { "GET /repos/octo/demo", "PullRequestByNumber" }));

    EXPECT_EQ(call("github_pr_view", { { "cwd", cwd() }, { "repository", "octo/demo" }, { "number", 0 } }), "Pull request number must be positive.");
    // The number is invalid here as well, so the sentence shows that the folder is checked before
    // the number.
    tavrin_test::TempDir plain;
    EXPECT_EQ(call("github_pr_view", { { "cwd", plain.path().string() }, { "repository", "octo/demo" }, { "number", 0 } }),
        "The selected folder is not a Git repository.");
    auto missing = call("github_pr_view", { { "cwd", cwd() }, { "repository", "octo/demo" }, { "number", 99 } });
    ASSERT_TRUE(missing.is_string());
    // An unknown number is left for GitHub to refuse, and its message reaches the caller. Just a
    // part is matched, since the rest of the wording is gh's.
    EXPECT_NE(missing.get<std::string>().find("Could not resolve to a PullRequest"), std::string::npos) << missing;
}

// The origin is octo/demo, yet octo/writer can be viewed: unlike a list, a view does not insist on
// the project's own repository.
TEST_F(PullRequestCommandTest, a_writer_whose_repository_withholds_its_merge_settings_can_still_merge)
{
    auto pull = call("github_pr_view", { { "cwd", cwd() }, { "repository", "octo/writer" }, { "number", 7 } });
    ASSERT_TRUE(pull.is_object()) << pull;
    EXPECT_EQ(pull["mergeMethods"], json::array({ "squash", "rebase" }));
    EXPECT_EQ(pull["viewerCanMerge"], true);
    EXPECT_EQ(pull["canMerge"], true);
    EXPECT_EQ(pull["autoMergeAllowed"], false);
    // The first answer leaves out the merge settings, so one more query fetches them before the
    // pull request is read. Without it the method list would be empty and canMerge false.
    EXPECT_EQ(operations(), (std::vector<std::string> { "GET /repos/octo/writer", "RepositoryInfo", "PullRequestByNumber" }));
}

TEST_F(PullRequestCommandTest, finds_the_owners_open_pull_request_of_a_branch)
{
    auto find = [&](const std::string& branch) {
        return call("github_pr_find", { { "cwd", cwd() }, { "repository", "octo/demo" }, { "branch", branch } });
    };
    // The fork's pull request is listed first and skipped.
    auto found = find("shared");
    ASSERT_TRUE(found.is_object()) << found;
    EXPECT_EQ(found["number"], 5);
    EXPECT_EQ(requests().back()["variables"]["headBranch"], "shared");
    // The call names no target branch, so the repository's default branch is used as the base.
    EXPECT_EQ(requests().back()["variables"]["baseBranch"], "main");
    // A branch without a pull request gives null, not an error, so callers can tell "none" from a
    // failure.
    EXPECT_EQ(find("nothing-here"), nullptr);
    // The count is taken before the bad name is tried, to prove that the name is refused without a
    // request.
    auto before = requests().size();
    EXPECT_EQ(find("bad..name"), "Branch is not a valid Git branch name.");
    EXPECT_EQ(requests().size(), before);
}

TEST_F(PullRequestCommandTest, gh_failures_are_reported_in_its_words)
{
    struct Case {
        std::string script;
        std::string sentence;
    };
    // Blank error output falls back to the general sentence, and other output is trimmed. A
    // successful exit does not suffice: empty or cut-off output is invalid data, and a valid
    // object is still not a list.
    const Case cases[] {
        { "exit 1", "GitHub CLI failed." },
        { "echo '   ' >&2; exit 1", "GitHub CLI failed." },
        { "echo ' no access ' >&2; exit 1", "no access" },
        { "exit 0", "GitHub returned invalid data: " },
        { "echo '{\"oops\"'", "GitHub returned invalid data: " },
        { "echo '{}'", "GitHub returned an invalid pull request list." },
    };
    for (const auto& c : cases) {
        use_fake_gh(c.script);
        auto answer = list();
        ASSERT_TRUE(answer.is_string()) << c.script;
        // Only the start is compared, because the invalid-data sentence ends with details of the
        // parse failure.
        EXPECT_TRUE(answer.get<std::string>().starts_with(c.sentence)) << c.script << " -> " << answer;
    }
}

TEST_F(PullRequestCommandTest, branch_and_head_of_the_checkout)
{
    auto read = branch_and_head(repository());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, "main");
    EXPECT_EQ(read->second, head());
    git_raw({ "checkout", "-q", "--detach" });
    // A detached HEAD has a commit but no branch name to publish, so reading the pair fails as a
    // whole.
    EXPECT_EQ(branch_and_head(repository()), std::unexpected(std::string("Pull requests cannot be created from a detached HEAD.")));
    // Git itself accepts a no-break space in a branch name, so the name of an existing branch must
    // be checked too, not just one typed by the user.
    git_raw({ "checkout", "-q", "-b", "a\xc2\xa0" "b" });
    EXPECT_EQ(branch_and_head(repository()), std::unexpected(std::string("Current branch is not a valid Git branch name.")));
}

}
