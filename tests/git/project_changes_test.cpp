// The Changes list: status parsing on byte fixtures, and git_project_changes on real
// repositories as the page calls it.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "git/git_inspection/inspection.hpp"
#include "git/project_git/path_bytes.hpp"
#include "inspection_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::string_literals;
using namespace tavrin_vazi_lib::git_inspection;
namespace project_git = tavrin_vazi_lib::project_git;

/// Rows as "area status path [<- source]", for compact comparisons.
std::vector<std::string> described(const std::vector<ProjectChangeRow>& rows)
{
    std::vector<std::string> lines;
    for (const auto& row : rows)
        lines.push_back(row.area + " " + row.status + " " + row.path + (row.original_path ? " <- " + *row.original_path : ""));
    return lines;
}

TEST(StatusParsing, entries_become_rows)
{
    struct Case {
        // The table's literals need the s suffix: a plain C string would end at the first NUL, and
        // NUL is what separates the entries.
        std::string bytes;
        std::vector<std::string> rows;
    };
    // An entry is two status letters, a space and a path ended by NUL. The first letter describes
    // the index and the second the working tree, so "MM both.txt" gives two rows, staged first. A
    // rename or copy carries its source as a second field after the new name, and both rows of
    // "RM" share it. Ignored entries, "!!", give no row.
    Case cases[] = {
        { "", {} },
        { "MM both.txt\0"s, { "staged M both.txt", "unstaged M both.txt" } },
        { "A  new.txt\0 D gone.txt\0?? dir/untracked.txt\0"s,
            { "staged A new.txt", "unstaged D gone.txt", "untracked ? dir/untracked.txt" } },
        { "R  new name.txt\0old name.txt\0"s, { "staged R new name.txt <- old name.txt" } },
        { "RM moved.txt\0orig.txt\0"s, { "staged R moved.txt <- orig.txt", "unstaged M moved.txt <- orig.txt" } },
        { " C copy.txt\0source.txt\0"s, { "unstaged C copy.txt <- source.txt" } },
        { "!! ignored.log\0?? x\0"s, { "untracked ? x" } },
        { " T typed\0"s, { "unstaged T typed" } },
        // Names are bytes: not UTF-8, with a line break, as Git printed them.
        { "?? \xff\xfe.txt\0R  new\nname\0\xff\0"s, { "untracked ? \xff\xfe.txt", "staged R new\nname <- \xff" } },
    };
    for (const auto& c : cases) {
        // false says the bytes are the complete output, so the last entry must be finished too.
        auto rows = parse_status(c.bytes, false);
        ASSERT_TRUE(rows) << rows.error() << " for " << c.bytes;
        EXPECT_EQ(described(*rows), c.rows) << c.bytes;
    }
}

TEST(StatusParsing, every_unmerged_pair_is_one_unstaged_u_row)
{
    // The seven pairs Git uses for unmerged paths. AA and DD contain no U, so looking for that
    // letter alone would miss them and turn each into a staged row and an unstaged row.
    for (const char* pair : { "AA", "AU", "DD", "DU", "UA", "UD", "UU" }) {
        // The NUL is added as a single character, because one written inside the C string literal
        // would be lost.
        auto rows = parse_status(std::string(pair) + " conflict.txt" + '\0', false);
        ASSERT_TRUE(rows) << pair;
        EXPECT_EQ(described(*rows), std::vector<std::string> { "unstaged U conflict.txt" }) << pair;
    }
}

TEST(StatusParsing, malformed_output_is_refused)
{
    struct Case {
        std::string bytes;
        // Whether the output stopped at a size limit, which excuses an unfinished last entry and
        // nothing else.
        bool cut;
        std::string sentence;
    };
    const std::string unreadable = "Git returned an unreadable status list";
    const std::string filename = "Git filename must be a literal repository-relative path";
    // A missing final NUL, an empty entry, an empty path and a missing space after the letters are
    // all unreadable. The third case sets cut and is still refused, because its empty entry lies
    // before further finished data. Letters are case-sensitive, so "Mm" is an invalid code. A
    // rename without its source is refused with the same sentence as a path that climbs out with
    // ".." or has an empty component.
    Case cases[] = {
        { "M  a.txt", false, unreadable },
        { "M  a.txt\0\0"s, false, unreadable },
        { "M  a.txt\0\0?? b\0"s, true, unreadable },
        { "M \0"s, false, unreadable },
        { "MMxa.txt\0"s, false, unreadable },
        { "XM a.txt\0"s, false, "Git returned an invalid status code" },
        { "Mm a.txt\0"s, false, "Git returned an invalid status code" },
        { "R  new.txt\0"s, false, filename },
        { "?? ../escape\0"s, false, filename },
        { "?? a//b\0"s, false, filename },
    };
    for (const auto& c : cases) {
        auto rows = parse_status(c.bytes, c.cut);
        ASSERT_FALSE(rows) << c.bytes;
        EXPECT_EQ(rows.error(), c.sentence) << c.bytes;
    }
}

TEST(StatusParsing, cut_output_drops_its_unfinished_entry)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> rows;
    };
    // A rename is whole only with both fields, so "R  new.txt" is dropped even though its own NUL
    // arrived, and is not listed without a source. Rows before the cut stay. When nothing whole
    // remains, as with a lone "?", the result is an empty list and not an error.
    Case cases[] = {
        // Cut inside an entry.
        { "M  a.txt\0?? half-writ"s, { "staged M a.txt" } },
        // Cut between a rename and its source, and inside the source.
        { "M  a.txt\0R  new.txt\0"s, { "staged M a.txt" } },
        { "M  a.txt\0R  new.txt\0old.t"s, { "staged M a.txt" } },
        // Cut exactly after a whole entry.
        { "M  a.txt\0"s, { "staged M a.txt" } },
        { "?"s, {} },
    };
    for (const auto& c : cases) {
        auto rows = parse_status(c.bytes, true);
        ASSERT_TRUE(rows) << rows.error() << " for " << c.bytes;
        EXPECT_EQ(described(*rows), c.rows) << c.bytes;
    }
}

TEST(StatusParsing, changes_from_status_treats_the_bytes_as_complete)
{
    // parse_status would drop this half entry if told that the output was cut. Here there is no
    // such flag, so the missing NUL is an error.
    auto unfinished = changes_from_status("/repo", "M  a.txt\0?? b.txt"s);
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error(), "Git returned an unreadable status list");

    std::string many;
    // One entry more than the 500 rows that are kept. Numbering starts at 0, so the last row kept
    // is file-499, while the counts still cover all 501.
    for (int index = 0; index < 501; ++index)
        many += "?? file-" + std::to_string(index) + '\0';
    auto changes = changes_from_status("/repo", many);
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->rows.size(), 500u);
    EXPECT_EQ(changes->rows.back().path, "file-499");
    EXPECT_EQ(changes->untracked_files, 501u);
    EXPECT_EQ(changes->changed_files, 501u);
    EXPECT_TRUE(changes->truncated);

    // rfind gives the start of the last entry, so the cut leaves 500 whole entries, each with its
    // NUL. Exactly at the limit nothing is left out, and truncated stays false.
    auto exact = changes_from_status("/repo", many.substr(0, many.rfind("?? file-500")));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->rows.size(), 500u);
    EXPECT_FALSE(exact->truncated);
}

TEST(StatusParsing, summary_json_keeps_its_key_order)
{
    auto changes = changes_from_status("/repo", "R  b.txt\0a.txt\0 M c.txt\0"s);
    ASSERT_TRUE(changes);
    // path is the readable form and pathBytes the same name in Base64. A row without a source has
    // null in both original fields. The rename counts as one staged file, not as two changes.
    EXPECT_EQ(to_json(*changes).dump(),
        R"({"rootPath":"/repo","rows":[{"path":"b.txt","originalPath":"a.txt","area":"staged","status":"R",)"
        R"("pathBytes":"Yi50eHQ=","originalPathBytes":"YS50eHQ="},)"
        R"({"path":"c.txt","originalPath":null,"area":"unstaged","status":"M",)"
        R"("pathBytes":"Yy50eHQ=","originalPathBytes":null}],)"
        R"("stagedFiles":1,"unstagedFiles":1,"untrackedFiles":0,"changedFiles":2,"truncated":false})");
}

class ProjectChangesTest : public tavrin_test::InspectionFixture {
protected:
    // Asks about the repository root. extra is merged over the default arguments, so a test can
    // add a limit or replace cwd.
    ordered_json changes(const nlohmann::json& extra = nlohmann::json::object())
    {
        nlohmann::json arguments { { "cwd", repository().string() } };
        arguments.update(extra);
        return call("git_project_changes", arguments);
    }
};

TEST_F(ProjectChangesTest, a_clean_repository_lists_nothing)
{
    commit_file("a.txt", "a\n");
    ordered_json expected { { "rootPath", canonical_root() }, { "rows", ordered_json::array() }, { "stagedFiles", 0 },
        { "unstagedFiles", 0 }, { "untrackedFiles", 0 }, { "changedFiles", 0 }, { "truncated", false } };
    EXPECT_EQ(changes().dump(), expected.dump());
}

TEST_F(ProjectChangesTest, staged_edited_and_new_files_from_a_subfolder)
{
    commit_file("both.txt", "1\n");
    commit_file("src/old.txt", "old\n");
    // This write is staged and the later one is not, so the index holds 2, the folder 3 and the
    // last commit 1. That makes both.txt appear in two areas.
    write("both.txt", "2\n");
    in_repository("git add both.txt && git mv src/old.txt src/renamed.txt");
    write("both.txt", "3\n");
    // Files in a new folder must be listed one by one; plain git status would collapse them into
    // the single entry "new/".
    write("new/deep/file.txt", "new\n");
    write("new/other.txt", "new\n");

    // Although asked from src, the rows cover the whole repository and their paths are relative to
    // its root.
    auto answer = call("git_project_changes", { { "cwd", (repository() / "src").string() } });
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["rootPath"], canonical_root());
    EXPECT_EQ(answer["rows"].dump(),
        R"([{"path":"both.txt","originalPath":null,"area":"staged","status":"M",)"
        R"("pathBytes":"Ym90aC50eHQ=","originalPathBytes":null},)"
        R"({"path":"both.txt","originalPath":null,"area":"unstaged","status":"M",)"
        R"("pathBytes":"Ym90aC50eHQ=","originalPathBytes":null},)"
        R"({"path":"src/renamed.txt","originalPath":"src/old.txt","area":"staged","status":"R",)"
        R"("pathBytes":"c3JjL3JlbmFtZWQudHh0","originalPathBytes":"c3JjL29sZC50eHQ="},)"
        R"({"path":"new/deep/file.txt","originalPath":null,"area":"untracked","status":"?",)"
        R"("pathBytes":"bmV3L2RlZXAvZmlsZS50eHQ=","originalPathBytes":null},)"
        R"({"path":"new/other.txt","originalPath":null,"area":"untracked","status":"?",)"
        R"("pathBytes":"bmV3L290aGVyLnR4dA==","originalPathBytes":null}])");
    EXPECT_EQ(answer["stagedFiles"], 2);
    EXPECT_EQ(answer["unstagedFiles"], 1);
    EXPECT_EQ(answer["untrackedFiles"], 2);
    // Files are counted once even when they have two rows: both.txt is staged and unstaged, so 2 +
    // 1 + 2 = 5 rows describe 4 files.
    EXPECT_EQ(answer["changedFiles"], 4);
    EXPECT_EQ(answer["truncated"], false);
}

TEST_F(ProjectChangesTest, a_merge_conflict_is_one_unmerged_row)
{
    commit_file("c.txt", "base\n");
    // Both branches rewrite the same line, so the merge stops in a conflict. Git then exits with a
    // failure, which "|| true" hides so that the shell line as a whole succeeds.
    in_repository("git checkout -q -b other && echo theirs > c.txt && git commit -q -am theirs"
                  " && git checkout -q main && echo ours > c.txt && git commit -q -am ours"
                  " && (git merge -q other >/dev/null 2>&1 || true)");
    auto answer = changes();
    EXPECT_EQ(answer["rows"].dump(),
        R"([{"path":"c.txt","originalPath":null,"area":"unstaged","status":"U","pathBytes":"Yy50eHQ=","originalPathBytes":null}])");
}

TEST_F(ProjectChangesTest, the_limit_cuts_rows_but_not_counts)
{
    for (const char* name : { "a", "b", "c" })
        write(name, "x");
    struct Case {
        // Kept as JSON so that a case can send null, which acts like an absent limit.
        nlohmann::json limit;
        std::size_t rows;
        bool truncated;
    };
    // There are three untracked files, so a limit of 3 fits exactly and is not truncated, while 2
    // is. 2000 is the highest limit accepted.
    Case cases[] = { { 1, 1, true }, { 2, 2, true }, { 3, 3, false }, { nullptr, 3, false }, { 2000, 3, false } };
    for (const auto& c : cases) {
        auto answer = changes({ { "limit", c.limit } });
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        EXPECT_EQ(answer["rows"].size(), c.rows) << c.limit;
        EXPECT_EQ(answer["untrackedFiles"], 3) << c.limit;
        EXPECT_EQ(answer["changedFiles"], 3) << c.limit;
        EXPECT_EQ(answer["truncated"], c.truncated) << c.limit;
    }
}

TEST_F(ProjectChangesTest, an_absent_limit_keeps_five_hundred_rows)
{
    // One file past the default of 500 rows. No limit key is sent here, unlike the null in the
    // test above.
    for (int index = 0; index < 501; ++index)
        tavrin_test::write_file(repository() / ("f" + std::to_string(index)), "x");
    auto answer = changes();
    EXPECT_EQ(answer["rows"].size(), 500u);
    EXPECT_EQ(answer["untrackedFiles"], 501);
    EXPECT_EQ(answer["truncated"], true);
}

TEST_F(ProjectChangesTest, refusals)
{
    // Limits out of range are refused before Git runs, even outside any repository.
    use_fake_git("exit-1-silent");
    // The nearest values outside the accepted range of 1 to 2000.
    for (int limit : { 0, 2001 }) {
        EXPECT_EQ(changes({ { "limit", limit } }), "Changes limit must be between 1 and 2000");
        EXPECT_FALSE(fs::exists(mark()));
    }
    // Puts the real Git back in reach, which the last case needs for its own error message.
    env().set("PATH", "/usr/bin:/bin");

    fs::create_directories(home() / "plain");
    struct Case {
        std::string cwd;
        std::string sentence;
    };
    // The second path has a NUL in its middle. Read as a C string it would end there and name the
    // existing repository, so it has to be refused and not shortened.
    Case cases[] = {
        { (home() / "missing").string(), "Could not open the project folder: No such file or directory" },
        { repository().string() + '\0' + "/../elsewhere",
            "Could not open the project folder: file name contained an unexpected NUL byte" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("git_project_changes", { { "cwd", c.cwd } }), c.sentence);
    auto outside = call("git_project_changes", { { "cwd", (home() / "plain").string() } });
    ASSERT_TRUE(outside.is_string());
    // Only the start is compared, because Git's message goes on after these words.
    EXPECT_TRUE(outside.get<std::string>().starts_with("Could not find this project's Git repository: fatal: not a git repository"))
        << outside;
}

TEST(PathBytes, readable_forms_are_distinct_and_the_bytes_come_back)
{
    struct Case {
        std::string path;
        std::string shown;
    };
    // Printable names, valid UTF-8 included, are shown as they are. A control character, a quote
    // or a byte outside valid UTF-8 puts the whole name in quotes with C escapes, in octal where
    // there is no short form: 0xff is 255 = 3*64 + 7*8 + 7, so \377. The last name already looks
    // like the quoted form of the third and is escaped again, which keeps the two apart.
    Case cases[] = {
        { "plain/caf\u00e9.txt", "plain/caf\u00e9.txt" },
        { "-leading dash", "-leading dash" },
        { "line\nbreak", R"("line\nbreak")" },
        { "tab\there", R"("tab\there")" },
        { "bad\xff.txt", R"("bad\377.txt")" },
        { "caf\u00e9\xc3", R"("café\303")" },
        { "\"quoted\"", R"("\"quoted\"")" },
        { "back\\slash\x01", R"("back\\slash\001")" },
        { R"("line\nbreak")", R"("\"line\\nbreak\"")" },
    };
    std::set<std::string> shown;
    for (const auto& c : cases) {
        EXPECT_EQ(project_git::display_path(c.path), c.shown) << c.path;
        shown.insert(project_git::display_path(c.path));
        // The way back goes through the Base64 text, not through the readable form.
        auto back = project_git::path_from_bytes_text(project_git::path_bytes_text(c.path));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.path);
    }
    // A set drops duplicates, so equal sizes mean that no two of these paths are shown alike.
    EXPECT_EQ(shown.size(), std::size(cases));
    EXPECT_EQ(project_git::path_bytes_text(""), "");
    // One, two and three bytes cover the three padding lengths: two equals signs, one and none.
    // Decoding insists on the padding, so "YQ" without it is refused below.
    EXPECT_EQ(project_git::path_bytes_text("a"), "YQ==");
    EXPECT_EQ(project_git::path_bytes_text("ab"), "YWI=");
    EXPECT_EQ(project_git::path_bytes_text("abc"), "YWJj");
    EXPECT_FALSE(project_git::path_from_bytes_text("YQ"));
}

TEST_F(ProjectChangesTest, awkward_names_are_listed_and_can_be_selected_by_their_bytes)
{
    // NFD and NFC spellings of one word are two files to Git on this system.
    const std::vector<std::string> names {
        "line\nbreak.txt", "tab\tname.txt", "bad\xff\xfe.txt", "-leading-dash.txt", "cafe\xcc\x81.txt", "caf\xc3\xa9.txt",
    };
    commit_file("tracked.txt", "t\n");
    for (std::size_t at = 0; at < names.size(); ++at) {
        const auto& name = names[at];
        // The index in the content ties each preview to its own file, so mixing up the two
        // spellings of café would show.
        write(name, "content " + std::to_string(at) + "\n");
        write("staged/" + name, "v1\n");
    }
    in_repository("git add staged");
    // Written after git add, so every file under staged/ differs from the index as well as from
    // the commit and gets two rows.
    for (const auto& name : names)
        write("staged/" + name, "v2\n");

    auto answer = changes();
    ASSERT_TRUE(answer.is_object()) << answer;
    std::map<std::string, std::string> untracked;
    std::map<std::string, int> staged_rows;
    for (const auto& row : answer["rows"]) {
        // Rows are matched by their decoded bytes, since path is only the form for display.
        auto bytes = project_git::path_from_bytes_text(row["pathBytes"].get<std::string>());
        ASSERT_TRUE(bytes) << row;
        EXPECT_EQ(row["path"], project_git::display_path(*bytes));
        if (row["area"] == "untracked")
            untracked[*bytes] = row["pathBytes"];
        else
            ++staged_rows[*bytes];
    }
    EXPECT_EQ(untracked.size(), names.size());
    EXPECT_EQ(answer["untrackedFiles"], names.size());
    // Six untracked files and six under staged/ make 12, although the answer has 18 rows.
    EXPECT_EQ(answer["changedFiles"], 2 * names.size());
    for (std::size_t at = 0; at < names.size(); ++at) {
        const auto& name = names[at];
        SCOPED_TRACE(project_git::display_path(name));
        ASSERT_TRUE(untracked.contains(name));
        EXPECT_EQ(staged_rows["staged/" + name], 2);
        // pathBytes takes precedence: path names no file here, yet the right content comes back.
        // An untracked file has nothing to compare with, so its text is the content itself.
        auto preview = call("git_project_file_diff",
            { { "cwd", repository().string() }, { "path", "ignored when the bytes are given" },
                { "pathBytes", untracked[name] }, { "area", "untracked" } });
        ASSERT_TRUE(preview.is_object()) << preview;
        EXPECT_EQ(preview["text"], "content " + std::to_string(at) + "\n");
        EXPECT_EQ(preview["path"], project_git::display_path(name));
        // The unstaged area compares the index with the folder, hence v1 against v2, although
        // neither has been committed.
        auto diff = call("git_project_file_diff",
            { { "cwd", repository().string() }, { "path", "x" },
                { "pathBytes", project_git::path_bytes_text("staged/" + name) }, { "area", "unstaged" } });
        ASSERT_TRUE(diff.is_object()) << diff;
        EXPECT_NE(diff["text"].get<std::string>().find("-v1\n+v2\n"), std::string::npos) << diff;
    }
    auto project = call("git_project_diff", { { "cwd", repository().string() } });
    ASSERT_TRUE(project.is_object()) << project;
    EXPECT_EQ(project["untrackedPaths"].size(), names.size());
    // Bytes that do not decode are an error; path is not used in their place.
    EXPECT_EQ(call("git_project_file_diff",
                  { { "cwd", repository().string() }, { "path", "x" }, { "pathBytes", "not base64" },
                      { "area", "untracked" } }),
        "Git filename bytes are not valid Base64");
}

TEST_F(ProjectChangesTest, status_past_its_cap_keeps_whole_entries)
{
    // Untracked entries of one fixed length, enough of them to pass 2 MiB of status output.
    std::string folder(200, 'd');
    fs::create_directories(repository() / folder);
    const std::size_t count = 5400;
    std::size_t entry = 0;
    for (std::size_t index = 0; index < count; ++index) {
        // Zeros pad the index to 190 characters, so all entries have the same length and the
        // number that fits can be calculated.
        auto name = fmt::format("{:0>190}", index);
        tavrin_test::write_file(repository() / folder / name, "");
        entry = 3 + folder.size() + 1 + name.size() + 1;
    }
    // Both checks guard the setup. 5400 * 395 = 2,133,000 bytes pass the cap of 2,097,152, and the
    // cap must not fall between two entries, or there would be no half entry to drop.
    ASSERT_GT(count * entry, 2'097'152u);
    ASSERT_NE(2'097'152u % entry, 0u);

    auto answer = changes({ { "limit", 2000 } });
    ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 300);
    // 2,097,152 / 395 gives 5309 whole entries with 97 bytes left over. Past the cap the counts
    // cover only what was read, so they say 5309 and not 5400.
    const std::size_t whole = 2'097'152 / entry;
    EXPECT_EQ(answer["untrackedFiles"], whole);
    EXPECT_EQ(answer["changedFiles"], whole);
    EXPECT_EQ(answer["rows"].size(), 2000u);
    EXPECT_EQ(answer["truncated"], true);
}

TEST_F(ProjectChangesTest, the_status_run_takes_no_optional_locks_and_runs_no_monitor)
{
    // A file-system monitor hook that would leave a mark if Git ran it.
    commit_file("a.txt", "a\n");
    auto hook = home() / "fsmonitor.sh";
    tavrin_test::write_file(hook, "#!/bin/sh\ntouch '" + (home() / "monitor-ran").string() + "'\nexit 1\n");
    // Without the execute permission Git could not run the hook, and the missing mark would prove
    // nothing.
    fs::permissions(hook, fs::perms::owner_all);
    // Set only after the commit above, because the fixture's own git add and git commit could
    // otherwise run the hook and leave the mark.
    in_repository("git config core.fsmonitor '" + hook.string() + "'");
    write("a.txt", "b\n");
    // Plain git status may rewrite the index to refresh its cached file times. The time is taken
    // after the last setup step, so a later change could only come from the command.
    auto index_before = fs::last_write_time(repository() / ".git/index");
    auto answer = changes();
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["unstagedFiles"], 1);
    EXPECT_FALSE(fs::exists(home() / "monitor-ran"));
    EXPECT_EQ(fs::last_write_time(repository() / ".git/index"), index_before);
}

TEST_F(ProjectChangesTest, a_linked_folder_answers_the_canonical_root)
{
    write("a.txt", "x");
    fs::create_directory_symlink(repository(), home() / "link");
    auto answer = call("git_project_changes", { { "cwd", (home() / "link").string() } });
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    // The link is resolved, so a repository opened through two different paths reports one
    // rootPath.
    EXPECT_EQ(answer["rootPath"], canonical_root());
}

}
