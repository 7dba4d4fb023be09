/*
 * Exercises a queue of prepared dialog answers that is read from a file of JSON lines, one answer
 * for each call to next. The tests append to that file while the queue is in use and look at the
 * order of answers and at the error texts.
 */
#include "app/dialog_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

void append(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::app) << text;
}

// The next answer, failing the test when there is none.
nlohmann::json take(DialogQueue& queue)
{
    auto answer = queue.next();
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    return answer.value_or(nlohmann::json("no answer"));
}

TEST(DialogQueue, answers_in_order_and_takes_lines_appended_later)
{
    tavrin_test::TempDir dir;
    auto file = dir.path() / "dialogs.jsonl";
    // The blank line between the two answers is expected to be skipped, not reported as bad JSON.
    append(file, "\"/home/u/project\"\n\n[\"/a\", \"/b\"]\n");
    DialogQueue queue(file);
    EXPECT_EQ(take(queue), nlohmann::json("/home/u/project"));
    EXPECT_EQ(take(queue), nlohmann::json::array({ "/a", "/b" }));
    EXPECT_EQ(queue.next().error(), "The test dialog queue is empty.");
    // JSON null counts as an answer, so it differs from an empty queue.
    append(file, "null\n");
    EXPECT_EQ(take(queue), nlohmann::json(nullptr));
}

TEST(DialogQueue, refuses_a_missing_file_and_a_line_that_is_not_json)
{
    tavrin_test::TempDir dir;
    DialogQueue missing(dir.path() / "absent");
    EXPECT_EQ(missing.next().error(), "The test dialog queue is empty.");
    append(dir.path() / "bad", "/not/quoted\n\"/next\"\n");
    DialogQueue bad(dir.path() / "bad");
    EXPECT_EQ(bad.next().error(), "The test dialog answer is not JSON.");
    // The bad line was used up by the failed call, so reading goes on behind it.
    EXPECT_EQ(take(bad), nlohmann::json("/next"));
}

}
}
