// A failed helper run in words: the sentence quoting the provider's most telling safe line,
// and the redacted failure log of a discovery.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "run_discovery/provider_failures.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib::run_discovery;

// A line that speaks of a failure wins over other lines, but one that looks like a secret or like
// source code is passed over. Thus "connection failed" is quoted although the api_key line also
// says error, and "const x = 1;" leaves just the general sentence. Without any failure word the
// last line is taken, as with "ready" after "warming up".
TEST(ProviderFailures, the_sentence_quotes_the_most_telling_safe_line)
{
    struct Case {
        const char* provider;
        std::string standard_error;
        std::string expected;
    };
    // The tab is dropped, not turned into a space, and the cut is made after that: the 6 letters
    // of "failed" and 494 of the 600 y's make 500 characters.
    std::string long_line = "failed\t" + std::string(600, 'y');
    for (const auto& c : {
             Case { "claude", "Error: not logged in. Run the login command.\n", "Claude Zedi could not discover a run command: Error: not logged in. Run the login command." },
             Case { "openai", "connection failed: reset by peer\nerror: api_key=sk-123\n", "Codex could not discover a run command: connection failed: reset by peer" },
             Case { "openai", "\n  \nconst x = 1;\n", "Codex could not discover a run command: the provider process exited unsuccessfully" },
             Case { "cursor", "", "Cursor Agent could not discover a run command: the provider process exited unsuccessfully" },
             Case { "lmstudio", "warming up\nready\n", "LM Studio could not discover a run command: ready" },
             Case { "other", "bad\xff bytes failed\r\n", "The provider could not discover a run command: bad\xEF\xBF\xBD bytes failed" },
             Case { "claude", long_line, "Claude Zedi could not discover a run command: failed" + std::string(494, 'y') },
         }) {
        // The case named "other" also shows the clean-up of bytes: an invalid one becomes the
        // replacement character, and the carriage return is removed.
        EXPECT_EQ(provider_error(c.provider, c.standard_error), c.expected) << c.standard_error;
    }
    EXPECT_TRUE(is_sensitive_setting_line("Authorization: Bearer abc"));
    EXPECT_TRUE(is_sensitive_setting_line("MY_TOKEN=1"));
    // The word "token" alone does not make a line sensitive; the lines above also carry a value.
    EXPECT_FALSE(is_sensitive_setting_line("token expired"));
}

TEST(ProviderFailures, categories_in_order)
{
    struct Case {
        const char* sentence;
        const char* standard_error;
        const char* status;
        const char* category;
    };
    // An earlier category wins over a later one: a cancelled run stays "cancelled" although its
    // exit status is 1. When neither text matches a known kind, the status decides, so 0 gives
    // "provider-failure" and 1 gives "process-exit".
    for (const auto& c : {
             Case { "Run command discovery was cancelled.", "", "exit status: 1", "cancelled" },
             Case { "x", "Please sign in", "exit status: 1", "authentication" },
             Case { "x", "Permission denied", "exit status: 1", "permission" },
             Case { "x", "request timed out", "exit status: 1", "timeout" },
             Case { "The provider returned a malformed run command proposal.", "", "exit status: 0", "invalid-response" },
             Case { "That command would delete the project.", "", "exit status: 0", "provider-failure" },
             Case { "Codex could not discover a run command: boom", "boom", "exit status: 1", "process-exit" },
         }) {
        EXPECT_EQ(failure_category(c.sentence, c.standard_error, c.status), c.category) << c.sentence << " / " << c.standard_error;
    }
}

TEST(ProviderFailures, the_log_holds_redacted_facts_and_is_replaced_whole)
{
    tavrin_test::TempDir data;
    // The folder does not exist yet, so the first record has to create it.
    auto folder = data.path() / "app-data";
    RunDiscoveryOptions options;
    options.provider = "openai";
    // One suspicious part hides the entire value: "model" is lost along with the token. The cwd
    // below is hidden because it reads like source code.
    options.model = "model token=abc";
    options.effort = "low";
    options.cwd = "use crate::secret;";
    record_native_failure(folder, options, "exit status: 0", 12, "", "The provider returned a malformed run command proposal.");
    EXPECT_EQ(tavrin_test::read_file(folder / std::string(failure_log_name)),
        "Run command discovery failed\nprovider: openai\nmodel: [redacted]\neffort: low\ncwd: [redacted]\nstatus: exit status: 0\n"
        "category: invalid-response\nstdout bytes: 12\nstderr bytes: 0\n");
    options.model = "gpt-5";
    // Of the error output the log keeps the size alone: "oops" and its newline count as 5 bytes.
    record_native_failure(folder, options, "exit status: 1", 0, "oops\n", "Codex could not discover a run command: oops");
    auto text = tavrin_test::read_file(folder / std::string(failure_log_name));
    EXPECT_NE(text.find("model: gpt-5\n"), std::string::npos);
    EXPECT_NE(text.find("category: process-exit\nstdout bytes: 0\nstderr bytes: 5\n"), std::string::npos);
    // Nothing but the log is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    // Without a folder there is nowhere to write, and the call must simply return.
    record_native_failure(std::nullopt, options, "exit status: 1", 0, "", "x");
}
