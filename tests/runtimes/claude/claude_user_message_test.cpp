/*
 * Checks the user message that is built for Claude and the Base64 encoder for its images. The
 * content keeps a fixed order: the prompt, then the attachments, with images embedded as data and
 * other files only named by path. Expected error texts are taken from the attachment functions
 * themselves, so a reworded sentence needs no change here.
 */
#include "runtimes/claude/claude_user_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/attachments/image_attachments.hpp"
#include "release_qa/uuid.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace claude_user_message_test {
namespace {

using nlohmann::json;
using tavrin_test::run_task;

TEST(ClaudeUserMessage, prompt_first_then_images_embedded_and_files_named)
{
    tavrin_test::TempDir temp;
    auto image = temp.path() / "Shot.PNG";
    // These eight bytes are the PNG signature, which encodes to "iVBORw0KGgo=" below. The
    // upper-case ending must still give image/png.
    tavrin_test::write_file(image, std::string("\x89PNG\r\n\x1a\n", 8));
    auto document = temp.path() / "notes.txt";
    tavrin_test::write_file(document, "never read");

    // An empty prompt still produces its text block, so the prompt stays first.
    auto message = run_task(claude_user_message("thread-1", "",
        { { image.string(), "image" }, { document.string(), "file" } }));
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ((*message)["type"], "user");
    EXPECT_EQ((*message)["session_id"], "thread-1");
    EXPECT_TRUE((*message)["parent_tool_use_id"].is_null());
    auto uuid = release_qa::parse_uuid((*message)["uuid"].get<std::string>());
    ASSERT_TRUE(uuid);
    EXPECT_EQ(release_qa::uuid_version(*uuid), 4u);
    // Formatting the parsed value must reproduce the text exactly, which upper-case digits would
    // not.
    EXPECT_EQ(release_qa::uuid_text(*uuid), (*message)["uuid"].get<std::string>()) << "lower-case hyphenated";
    EXPECT_EQ((*message)["message"],
        (json { { "role", "user" },
            { "content",
                json::array({ { { "type", "text" }, { "text", "" } },
                    { { "type", "image" },
                        { "source", { { "type", "base64" }, { "media_type", "image/png" }, { "data", "iVBORw0KGgo=" } } } },
                    { { "type", "text" }, { "text", "Attached file available at: " + document.string() } } }) } }));

    // A second message for the same session must get a fresh uuid.
    auto other = run_task(claude_user_message("thread-1", "Hi", {}));
    ASSERT_TRUE(other);
    EXPECT_NE((*other)["uuid"], (*message)["uuid"]);
}

TEST(ClaudeUserMessage, an_image_that_cannot_be_sent_fails_with_the_attachment_sentence)
{
    tavrin_test::TempDir temp;
    auto heic = temp.path() / "photo.heic";
    tavrin_test::write_file(heic, "heic");
    auto missing = temp.path() / "gone.png";

    auto unsupported = run_task(claude_user_message("t", "p", { { heic.string(), "image" } }));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), image_attachment_media_type(heic).error());

    auto unreadable = run_task(claude_user_message("t", "p", { { missing.string(), "image" } }));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), read_attachment_file_sync(missing).error());
}

TEST(ClaudeUserMessage, base64_is_padded_standard_alphabet)
{
    // Lengths 0 to 3 cover each padding form. The bytes fb ff give "+/8=", which the URL-safe
    // alphabet would write with "-" and "_".
    const std::vector<std::pair<std::string, std::string>> cases
        = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "\xfb\xff", "+/8=" } };
    for (const auto& [bytes, text] : cases) {
        std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        EXPECT_EQ(claude_base64(data), text);
    }
    // 3,145,733 bytes leave a remainder of 2 when divided by 3, so one "=" may stand at the very
    // end and none at a seam.
    std::vector<std::uint8_t> large(3 * (1 << 20) + 5, 0xab);
    EXPECT_EQ(claude_base64(large), tavrin_test::base64(std::string(large.begin(), large.end())))
        << "slices join seamlessly";
}

}
}
}
