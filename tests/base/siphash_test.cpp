/*
 * Compares the 64-bit SipHash result with fixed figures, first for text hashed in one call and
 * then for the same text fed in two pieces, which shows that the split between updates does not
 * matter.
 */
#include "base/siphash.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using tavrin_vazi_lib::SipHash13;

std::string hash_of(std::string_view bytes)
{
    SipHash13 hash;
    hash.update(bytes);
    // Pads to 16 digits so that leading zeros of the 64-bit result are kept.
    return fmt::format("{:016x}", hash.finish());
}

// Zero key; the figures are those of CPython's SipHash-1-3 string hash with its key zeroed
// (PYTHONHASHSEED=0), an independent implementation.
TEST(SipHash13, matches_an_independent_implementation_under_the_zero_key)
{
    std::string sequence;
    for (int value = 0; value < 64; ++value)
        sequence.push_back(static_cast<char>(value));
    const std::pair<std::string, const char*> cases[] = {
        { "a", "407448d2b89b1813" },
        { "abc", "c03bc3a0042630f2" },
        { "abcdefgh", "3f7b849c0b8e35ea" },
        { "abcdefghijklmnop-qrstuvwxyz", "f5c81ebcc45c5c82" },
        { sequence, "75e05fd5bbc870c6" },
        { "\xff", "30406ea523c53def" },
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(hash_of(bytes), expected) << bytes.size() << " bytes";
}

TEST(SipHash13, pieces_hash_like_the_whole)
{
    std::string text = "abcdefghijklmnop-qrstuvwxyz";
    // Runs from 0 to 27 inclusive, so that an empty first and an empty last piece are covered
    // along with splits inside an eight-byte word.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SipHash13 hash;
        hash.update(std::string_view(text).substr(0, cut));
        hash.update(std::string_view(text).substr(cut));
        EXPECT_EQ(fmt::format("{:016x}", hash.finish()), "f5c81ebcc45c5c82") << cut;
    }
}

}
