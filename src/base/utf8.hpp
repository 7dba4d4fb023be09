#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin_vazi_lib::utf8 {

/// Where validation stopped.
struct Check {
    /// Bytes from the start that are valid UTF-8.
    std::size_t valid_up_to = 0;
    /// Length of the invalid sequence found there (its longest start that could still
    /// have become a character, at least 1); absent when the text is valid (valid_up_to
    /// is its size) or ends inside an unfinished character.
    std::optional<std::size_t> error_length;
};

Check check(std::string_view bytes);

/// True when all of `bytes` is valid UTF-8.
inline bool is_valid(std::string_view bytes)
{
    return check(bytes).valid_up_to == bytes.size();
}

/// The bytes as valid UTF-8, each invalid sequence (and an unfinished character at the
/// end) replaced by one U+FFFD.
std::string lossy_text(std::string_view bytes);

/// A path as text for messages: its bytes with invalid sequences replaced.
inline std::string path_text(const std::filesystem::path& path)
{
    return lossy_text(path.native());
}

/// The character at `offset` and its length in bytes; an invalid byte there decodes as
/// one U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t offset);

/// The characters of valid UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view bytes);

/// Appends the UTF-8 form of one Unicode scalar value.
void append(std::string& text, char32_t character);

/// Number of characters, an invalid byte counting as one.
std::size_t count_characters(std::string_view text);

/// The Unicode White_Space property.
bool is_white_space(char32_t character);

/// The Unicode Alphabetic property.
bool is_alphabetic(char32_t character);

/// Alphabetic or numeric (general categories Nd, Nl, No), as Unicode defines them.
bool is_alphanumeric(char32_t character);

/// The text without Unicode white space at either end (invalid bytes are not space).
std::string_view trim_white_space(std::string_view text);

/// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text)
{
    return trim_white_space(text).empty();
}

/// Full Unicode lower-casing of one character, as UTF-8.
std::string lowercase_character(char32_t character);

/// Full Unicode lower-casing of a text, character by character (an invalid byte becomes
/// U+FFFD); a capital sigma that ends a word takes the final form.
std::string lowercase(std::string_view text);

/// How lower-casing treats the Greek sigma.
enum class FinalSigma {
    /// A capital sigma that ends a word takes the final form, as lowercase() does.
    ByContext,
    /// Every sigma, capital or final, becomes the medial form, so each character folds
    /// alone: a fold of some bytes is then the same wherever those bytes sit.
    AsMedial,
};

/// Lower-cases the characters of `text` that start in [from, until) onto `out` and
/// answers where the next character starts, so that a long text can be folded a slice at
/// a time with the same result as one call; `from` must start a character. Runs of ASCII
/// go eight bytes at a time.
std::size_t append_lowercase(std::string_view text, std::size_t from, std::size_t until, std::string& out,
    FinalSigma sigma = FinalSigma::ByContext);

}
