/*
 * Runs work through the blocking helper on the shared runtime and checks how results and failures
 * are turned into command answers. An exception in the worker becomes an error sentence, while
 * values go out either as a JSON value or as ready text when member order matters.
 */
#include "ipc/command_helpers.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

using namespace command_helpers;

// Gives the macro a coroutine of its own to fill, since it supplies the whole body, including the
// return.
template<typename Work>
CommandTask blocking_task(const char* sentence, Work work)
{
    TAVRIN_RUN_BLOCKING(sentence, std::move(work));
}

template<typename Work>
CommandResult run_on_pool(const char* sentence, Work work)
{
    // Blocks the test thread until the coroutine ends. use_future would rethrow an exception that
    // escaped it, so a worker's failure has to arrive as an error value for the checks below to be
    // reached.
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), blocking_task(sentence, std::move(work)), boost::asio::use_future).get();
}

TEST(CommandHelpers, a_worker_that_throws_answers_the_task_sentence)
{
    auto answered = run_on_pool("Could not read the file: {}", []() -> CommandResult {
        throw std::runtime_error("the disk went away");
    });
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "Could not read the file: the disk went away");
}

TEST(CommandHelpers, a_sentence_without_a_place_for_the_reason_is_answered_as_written)
{
    // There is no {} in this sentence, so the exception's text is dropped and the format must not
    // fail over the unused reason.
    auto answered = run_on_pool("Could not preserve the image: background task failed", []() -> CommandResult {
        throw std::runtime_error("the disk went away");
    });
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "Could not preserve the image: background task failed");
}

TEST(CommandHelpers, ordered_members_go_out_as_text_in_their_order)
{
    // A plain json object sorts its keys and would put alpha first, which is why ordered values
    // travel as text. The invalid byte is written as U+FFFD instead of making the dump throw.
    nlohmann::ordered_json value = { { "zeta", 1 }, { "alpha", "\xff" }, { "mid", nullptr } };
    auto answered = answer_value(value);
    ASSERT_TRUE(answered);
    const auto* text = std::get_if<JsonText>(&*answered);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "{\"zeta\":1,\"alpha\":\"\xEF\xBF\xBD\",\"mid\":null}");
}

TEST(CommandHelpers, a_json_value_is_answered_as_it_is)
{
    auto answered = answer(std::expected<nlohmann::json, std::string>(nlohmann::json { { "b", 2 }, { "a", 1 } }));
    ASSERT_TRUE(answered);
    EXPECT_EQ(std::get<nlohmann::json>(*answered), (nlohmann::json { { "a", 1 }, { "b", 2 } }));

    auto refused = answer(std::expected<nlohmann::json, std::string>(std::unexpected("no value")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no value");
}

}
}
