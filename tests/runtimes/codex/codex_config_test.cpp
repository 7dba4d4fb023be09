/*
 * Checks that a TOML configuration is brought to a set of managed keys without losing the user's
 * own text, and that the file on disk is created, kept or refused accordingly. The first tests
 * work on strings: reconcile_config_toml takes the text and the wanted values and gives an error,
 * a new text, or nothing when no change is needed. The later ones go through prepare_codex_home,
 * which applies the same step to config.toml in a directory and also sets permissions. The
 * expected texts are built from shared constants, so a change to a managed key or its order has to
 * be made there too.
 */
#include "runtimes/codex/codex_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace tavrin_vazi_lib::codex_config_test {
namespace {

namespace fs = std::filesystem;
using tavrin_test::read_file;
using tavrin_test::TempDir;
using tavrin_test::write_file;

// Every managed text below embeds this address as base_url, so passing a different one to the code
// under test makes a fully managed file count as changed.
const std::string url = "http://127.0.0.1:4000/token";
// Dumping the policy as JSON quotes it and escapes its line breaks, which keeps the whole value on
// one TOML line. The line-based expectations below depend on that.
const std::string policy_line
    = "multi_agent_mode = { custom = " + nlohmann::json(std::string(native_delegation_policy)).dump() + " }";
const std::string managed_root = "cli_auth_credentials_store = \"keyring\"\nproject_doc_max_bytes = 0\n" + policy_line + "\n";
const std::string managed_tables = "[agents]\nmax_threads = 1\nmax_depth = 1\nenabled = false\n\n"
                                   "[features]\nmulti_agent = false\nmulti_agent_v2 = false\n\n"
                                   "[model_providers.openrouter]\nbase_url = \"" + url + "\"\n";
// The blank line separates the root keys from the first table. Root keys have to come before any
// header, because TOML assigns each key to the header above it.
const std::string fully_managed = managed_root + "\n" + managed_tables;

// Folds the two-level result into one optional: a new text, or nullopt for "nothing to change". An
// error also comes back as nullopt, but the failed expectation has already marked the test and
// printed the message.
std::optional<std::string> reconcile(std::string_view text)
{
    auto result = reconcile_config_toml(text, managed_runtime_config(url));
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : std::nullopt;
}

unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, so the result compares directly with octal modes such as
    // 0600.
    return info.st_mode & 0777;
}

TEST(CodexConfig, the_default_file_is_fully_managed_and_valid_toml)
{
    auto text = default_runtime_config(url);
    // The fully managed text has 15 line breaks, so 22 means the default carries further lines.
    // Reconciling it must still find nothing to change, or a new file would be rewritten on its
    // next use.
    EXPECT_EQ(std::ranges::count(text, '\n'), 22);
    EXPECT_FALSE(reconcile(text));
}

TEST(CodexConfig, reconciles_line_by_line_keeping_the_users_text)
{
    struct Case {
        const char* name;
        std::string before;
        // An empty optional means the input needs no rewrite, which differs from a rewrite that
        // yields an empty text.
        std::optional<std::string> after;
    };
    // CRLF endings or indentation alone do not count as a change, but once one value differs the
    // whole text is written with LF. In the missing-keys case, max_depth and enabled land directly
    // under max_threads, before the blank line, and the root keys go under model, before the two
    // blank lines that precede the first header.
    for (const auto& [name, before, after] : std::initializer_list<Case> {
             { "empty file", "", fully_managed },
             { "already managed, indented and CRLF",
                 managed_root + "\r\n[agents]\r\n  max_threads = 1\r\nmax_depth = 1\r\nenabled = false\r\n\r\n"
                         "[features]\r\nmulti_agent = false\r\nmulti_agent_v2 = false\r\n\r\n"
                         "[model_providers.openrouter]\r\nbase_url = \"" + url + "\"\r\n",
                 std::nullopt },
             { "a changed value, with CRLF rewritten to LF",
                 managed_root + "\r\n[agents]\r\n# mine\r\nmax_threads=4\r\nmax_depth = 1\r\nenabled = false\r\n\r\n"
                         "[features]\r\nmulti_agent = false\r\nmulti_agent_v2 = false\r\n\r\n"
                         "[model_providers.openrouter]\r\nbase_url = \"" + url + "\"\r\n",
                 managed_root + "\n[agents]\n# mine\nmax_threads = 1\nmax_depth = 1\nenabled = false\n\n"
                         "[features]\nmulti_agent = false\nmulti_agent_v2 = false\n\n"
                         "[model_providers.openrouter]\nbase_url = \"" + url + "\"\n" },
             { "missing keys go after the last non-empty line of their table",
                 "model = \"o3\"\n\n\n[agents]\nmax_threads = 1\n\n[features]\nmulti_agent = false\n"
                 "multi_agent_v2 = false\n[model_providers.openrouter]\nname = \"OpenRouter\"\nbase_url = \"https://old\"\n",
                 "model = \"o3\"\n" + managed_root + "\n\n[agents]\nmax_threads = 1\nmax_depth = 1\nenabled = false\n\n"
                         "[features]\nmulti_agent = false\nmulti_agent_v2 = false\n[model_providers.openrouter]\n"
                         "name = \"OpenRouter\"\nbase_url = \"" + url + "\"\n" },
             { "a header with a trailing comment is that table's header",
                 fully_managed.substr(0, fully_managed.find("[agents]")) + "[agents] # limits\nmax_threads = 2\n"
                         + fully_managed.substr(fully_managed.find("max_depth")),
                 fully_managed.substr(0, fully_managed.find("[agents]")) + "[agents] # limits\nmax_threads = 1\n"
                         + fully_managed.substr(fully_managed.find("max_depth")) },
         }) {
        EXPECT_EQ(reconcile(before), after) << name;
    }
}

TEST(CodexConfig, a_managed_key_written_dotted_or_quoted_is_refused_rather_than_defined_twice)
{
    // TOML treats agents.max_threads and a quoted "max_threads" under the agents header as the
    // same key as the plain spelling. Adding the managed line beside either would define it twice,
    // so an error is expected instead of a text.
    for (auto text : { std::string("agents.max_threads = 4\n"), std::string("[agents]\n\"max_threads\" = 4\n") }) {
        auto result = reconcile_config_toml(text, managed_runtime_config(url));
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().starts_with("Could not write Tavrin Zedi runtime configuration: ")) << result.error();
    }
    // A file that is already broken elsewhere is left broken, but its managed keys are set.
    auto broken = reconcile("what is this\n");
    ASSERT_TRUE(broken);
    // The unparsable line is the last non-empty root line, so the managed root keys follow it
    // directly.
    EXPECT_TRUE(broken->starts_with("what is this\n" + managed_root));
}

TEST(CodexConfig, a_missing_file_gets_the_default_in_a_private_home)
{
    TempDir temp;
    // Neither data nor codex-home exists yet, so the call has to create both levels as well as the
    // file.
    auto home = temp.path() / "data" / "codex-home";
    ASSERT_TRUE(prepare_codex_home(home, url));
    EXPECT_EQ(read_file(home / "config.toml"), default_runtime_config(url));
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
}

TEST(CodexConfig, an_unchanged_file_is_not_rewritten_but_is_made_private)
{
    TempDir temp;
    auto file = temp.path() / "config.toml";
    write_file(file, "# my settings\n" + fully_managed);
    ::chmod(file.c_str(), 0644);
    // The metadata is taken after the chmod, so the later comparison covers only what
    // prepare_codex_home does.
    struct stat before {};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(prepare_codex_home(temp.path(), url));
    struct stat after {};
    ::stat(file.c_str(), &after);
    // The inode number stays the same only if no new file was renamed over the old one; comparing
    // the contents alone could not show that.
    EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(read_file(file), "# my settings\n" + fully_managed);
    EXPECT_EQ(mode_of(file), 0600u);

    // A different address makes base_url out of date, so this call does write, and the written
    // file must still be 0600.
    ASSERT_TRUE(prepare_codex_home(temp.path(), "http://127.0.0.1:4001/other"));
    EXPECT_NE(read_file(file).find("base_url = \"http://127.0.0.1:4001/other\""), std::string::npos);
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(CodexConfig, unreadable_or_refused_files_are_left_whole)
{
    TempDir temp;
    auto file = temp.path() / "config.toml";
    // The byte 0xFF cannot occur in UTF-8, so reading fails before any TOML is looked at.
    write_file(file, "bad = \"\xff\"\n");
    EXPECT_EQ(prepare_codex_home(temp.path(), url).error(),
        "Could not read Tavrin Zedi runtime configuration: stream did not contain valid UTF-8");

    write_file(file, "agents.enabled = true\n");
    auto refused = prepare_codex_home(temp.path(), url);
    ASSERT_FALSE(refused);
    // A refusal must come before anything is written, so the user's text is still there byte for
    // byte.
    EXPECT_EQ(read_file(file), "agents.enabled = true\n");

    fs::remove(file);
    // A directory in the file's place exists but cannot be read as a file. It has to be reported
    // as a read error, not taken for a missing file that gets the default.
    fs::create_directory(file);
    EXPECT_TRUE(prepare_codex_home(temp.path(), url).error().starts_with(
        "Could not read Tavrin Zedi runtime configuration: "));
}

}
}
