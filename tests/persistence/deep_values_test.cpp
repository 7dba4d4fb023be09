#include <gtest/gtest.h>

#include "ipc/command_channel.hpp"
#include "persistence/store_fixture.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

class DeepValuesTest : public StoreTest {
protected:
    /// Runs a command from its arguments' text, as the page sends it.
    CommandResult call_with_text(const std::string& name, const std::string& arguments)
    {
        std::vector<std::uint8_t> body(arguments.begin(), arguments.end());
        auto request = command_call_from_request(name, "main", std::move(body), {});
        if (!request)
            return std::unexpected(request.error());
        return call(name, std::get<json>(std::move(request->payload)));
    }
};

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The deepest value the page may send goes through the store's copies, text and reads whole;
// one far deeper is refused and the store goes on.
TEST_F(DeepValuesTest, values_as_deep_as_the_limit_are_stored_and_read_back)
{
    auto stored = call_with_text("state_write", R"({"key":"zelk.deep","value":)" + nested(511) + "}");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(ok("state_read", { { "key", "zelk.deep" } }), json::parse(nested(511)));
    auto audited = call_with_text("audit_append", R"({"kind":"ui.deep","payload":)" + nested(511) + "}");
    ASSERT_TRUE(audited) << audited.error();
    EXPECT_EQ(ok("audit_recent").back()["payload"], json::parse(nested(511)));

    auto refused = call_with_text("state_write", R"({"key":"zelk.deep","value":)" + nested(60'000) + "}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid args `arguments` for command `state_write`: JSON nested more than 512 levels deep");
    EXPECT_EQ(ok("state_read", { { "key", "zelk.deep" } }), json::parse(nested(511)));
}

}
}
