#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/grapheme_clip.hpp"
#include "runtimes/codex/codex_previews.hpp"

namespace tavrin_vazi_lib::codex_previews_test {
namespace {

using Json = nlohmann::json;

std::string repeat(const std::string& unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// A waving hand with a skin-tone modifier (two code points, 8 bytes), a flag made of two
// regional indicators (8 bytes) and a family joined by zero-width joiners (18 bytes).
const std::string waving = "\U0001F44B\U0001F3FD";
const std::string flag = "\U0001F1F3\U0001F1F4";
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

TEST(CodexPreviews, a_preview_keeps_its_first_320_user_perceived_characters)
{
    struct Case {
        std::string preview;
        std::string expected;
    };
    const Case cases[] = {
        { repeat("a", 320), repeat("a", 320) },
        { repeat("a", 321), repeat("a", 320) },
        { repeat(waving, 321), repeat(waving, 320) },
        { repeat(flag, 320) + "!", repeat(flag, 320) },
        { repeat(family, 319) + "e\u0301" + "x", repeat(family, 319) + "e\u0301" },
        { repeat(family, 320), repeat(family, 320) },
        { "\r\n" + repeat("b", 320), "\r\n" + repeat("b", 319) },
    };
    for (const auto& [preview, expected] : cases) {
        Json thread { { "id", "t" }, { "preview", preview } };
        bound_thread_preview(thread);
        EXPECT_EQ(thread["preview"], expected) << preview.size();
        EXPECT_EQ(thread["id"], "t");
    }
}

TEST(CodexPreviews, the_cut_offset_falls_between_clusters)
{
    EXPECT_EQ(utf8::grapheme_cut(repeat(waving, 3), 2), 2 * waving.size());
    EXPECT_EQ(utf8::grapheme_cut(repeat(waving, 2), 2), std::nullopt);
    EXPECT_EQ(utf8::grapheme_cut("", 0), std::nullopt);
    EXPECT_EQ(utf8::grapheme_cut("ab", 0), 0u);
}

TEST(CodexPreviews, only_thread_methods_are_clipped_and_search_hits_lose_their_snippet)
{
    const std::string long_preview = repeat("p", 400);
    const std::string clipped = repeat("p", 320);
    auto thread = [&] { return Json { { "id", "t" }, { "preview", long_preview } }; };

    Json list { { "data", { thread(), 5, Json { { "preview", 3 } } } } };
    bound_thread_previews("thread/list", list);
    EXPECT_EQ(list["data"][0]["preview"], clipped);
    EXPECT_EQ(list["data"][1], 5);
    EXPECT_EQ(list["data"][2]["preview"], 3);

    Json search { { "data", { { { "thread", thread() }, { "snippet", "s" } }, { { "snippet", "only" } }, "x" } } };
    bound_thread_previews("thread/search", search);
    EXPECT_EQ(search["data"][0], (Json { { "thread", { { "id", "t" }, { "preview", clipped } } } }));
    EXPECT_EQ(search["data"][1], Json::object());
    EXPECT_EQ(search["data"][2], "x");

    for (const char* method : { "thread/read", "thread/start", "thread/resume", "thread/fork" }) {
        Json result { { "thread", thread() } };
        bound_thread_previews(method, result);
        EXPECT_EQ(result["thread"]["preview"], clipped) << method;
    }

    Json turns { { "data", { thread() } }, { "thread", thread() } };
    const Json untouched = turns;
    bound_thread_previews("thread/turns/list", turns);
    EXPECT_EQ(turns, untouched);

    Json listed_thread { { "thread", thread() } };
    bound_thread_previews("thread/list", listed_thread);
    EXPECT_EQ(listed_thread["thread"]["preview"], long_preview);
}

}
}
