/*
 * Checks how a request, made of a command name, a window label, body bytes and headers, becomes a
 * typed call or a refusal. The command name decides how the body is read: raw-body commands keep
 * the bytes and headers as they came, while the others have the body parsed as JSON. A refusal
 * comes back as the error of the result, so these cases need neither a handler nor a registry.
 */
#include "ipc/command_channel.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(CommandChannel, raw_body_commands_keep_body_and_headers)
{
    for (std::string name : { "transcription_transcribe", "transcription_live_append" }) {
        // The headers are given in one spelling and looked up below in another, so a lookup that
        // compared case would miss both. The closing zero byte must be kept too, or the size would
        // be 4 instead of 5.
        auto call = command_call_from_request(name, "main", { 0x52, 0x49, 0x46, 0x46, 0x00 },
            { { "tavrin-transcription-id", "abc" }, { "TAVRIN-AUDIO-COMMIT", "1" } });
        ASSERT_TRUE(call) << name;
        const auto* raw = std::get_if<RawBody>(&call->payload);
        ASSERT_NE(raw, nullptr) << name;
        EXPECT_EQ(raw->bytes.size(), 5u);
        EXPECT_EQ(raw->header("Tavrin-Transcription-Id"), "abc");
        EXPECT_EQ(raw->header("Tavrin-Audio-Commit"), "1");
        EXPECT_EQ(call->window_label, "main");
    }
}

TEST(CommandChannel, other_commands_get_their_json_arguments)
{
    auto call = command_call_from_request("state_read", "main", bytes_of(R"({"key":"zelk.settings"})"), {});
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<json>(call->payload), json::parse(R"({"key":"zelk.settings"})"));

    // An empty body counts as no arguments and becomes an empty object, not a parse error.
    auto empty = command_call_from_request("startup_ready", "main", {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::get<json>(empty->payload), json::object());

    // A body that a raw-body command would take is not JSON for any other command.
    auto broken = command_call_from_request("state_write", "main", { 0x52, 0x49, 0x46, 0x46 }, {});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid args `arguments` for command `state_write`: ")) << broken.error();
}

// A value nested tens of thousands of levels deep would end the process in the first command
// that copies it; every command's arguments are refused before they are read.
TEST(CommandChannel, arguments_nested_past_the_limit_are_refused_for_every_command)
{
    // Builds balanced brackets, so nested(2) gives "[[]]" and the text stays valid JSON whatever
    // its depth.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string deep = nested(60'000);
    struct Case {
        const char* command;
        std::string arguments;
    };
    // The deep value sits under different members, and for codex_rpc one object further down, so
    // the limit has to hold for the whole body rather than for one known argument.
    const Case cases[] = {
        { "state_write", R"({"key":"zelk.k","value":)" + deep + "}" },
        { "audit_append", R"({"kind":"ui.error","payload":)" + deep + "}" },
        { "codex_rpc", R"({"method":"model/list","params":{"a":)" + deep + "}}" },
        { "local_transcript_tail_write", R"({"provider":"claude","value":)" + deep + R"(,"expectedGeneration":0,"seal":false})" },
        { "local_transcript_metadata_write", R"({"provider":"claude","threadId":"t","thread":)" + deep + "}" },
        { "plugin:event|emit", R"({"event":"e","payload":)" + deep + "}" },
        // Only the depth counts: one level past the limit is enough.
        { "state_write", R"({"key":"zelk.k","value":)" + nested(512) + "}" },
    };
    for (const auto& [command, arguments] : cases) {
        auto call = command_call_from_request(command, "main", bytes_of(arguments), {});
        ASSERT_FALSE(call) << command;
        EXPECT_EQ(call.error(),
            fmt::format("invalid args `arguments` for command `{}`: JSON nested more than 512 levels deep", command));
    }
    // The enclosing object is a level of its own: 1 + 511 makes 512 and passes, while nested(512)
    // in the last refused case makes 513.
    auto within = command_call_from_request("state_write", "main", bytes_of(R"({"key":"zelk.k","value":)" + nested(511) + "}"), {});
    EXPECT_TRUE(within);
}

TEST(CommandChannel, names_match_exactly)
{
    EXPECT_TRUE(is_raw_body_command("transcription_transcribe"));
    EXPECT_FALSE(is_raw_body_command("Transcription_transcribe"));
    EXPECT_FALSE(is_raw_body_command("transcription_transcribe "));
}

}
}
