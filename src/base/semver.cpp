/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the back: build metadata
 * first, then the pre-release, until only the three core numbers remain, and any malformed part
 * rejects the whole text. Ordering relies on what parsing has checked, above all that numeric
 * pre-release identifiers carry no leading zeros.
 */
#include "base/semver.hpp"

#include <charconv>

namespace tavrin_vazi_lib {

namespace {

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, hence the final check.
bool all_digits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.empty();
}

// "0" is accepted, "01" is not. A value beyond 64 bits, such as 18446744073709551616, makes
// from_chars report an error and is refused too.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty pieces are kept so that callers can refuse them: "1..2" gives "1", "", "2", and empty text
// gives one empty piece. That is how "1.0.0-" and "1.0.0+" fail in `parse`.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// The leading-zero rule is for pre-releases only: "1.0.0-01" is refused, "1.0.0+01" is accepted,
// and "1.0.0-0a" passes because "0a" is not all digits.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    for (auto part : split_dots(text)) {
        if (part.empty())
            return false;
        for (char c : part) {
            if (!is_identifier_char(c))
                return false;
        }
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part.front() == '0')
            return false;
    }
    return true;
}

std::strong_ordering compare_identifier(const std::string& left, const std::string& right)
{
    bool left_numeric = all_digits(left);
    bool right_numeric = all_digits(right);
    if (left_numeric && right_numeric) {
        // Without leading zeros the longer number is the larger one, so "9" orders below "10", and
        // numbers too long for 64 bits compare correctly without being converted.
        if (left.size() != right.size())
            return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    // Numeric identifiers order below alphanumeric ones.
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

}

std::optional<SemVer> SemVer::parse(std::string_view text)
{
    SemVer version;
    // The "+" has to be found before the "-", since build metadata may contain hyphens:
    // "1.0.0+a-b" has no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        if (!valid_identifiers(build, false))
            return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first "-" separates; later ones belong to the identifiers, as in "1.0.0-x-y".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = text.substr(dash + 1);
        if (!valid_identifiers(pre, true))
            return std::nullopt;
        for (auto part : split_dots(pre))
            version.pre.emplace_back(part);
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string SemVer::to_string() const
{
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) {
        text += "-";
        for (std::size_t i = 0; i < pre.size(); ++i)
            text += (i ? "." : "") + pre[i];
    }
    if (!build.empty())
        text += "+" + build;
    return text;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const
{
    if (auto order = major <=> other.major; order != 0)
        return order;
    if (auto order = minor <=> other.minor; order != 0)
        return order;
    if (auto order = patch <=> other.patch; order != 0)
        return order;
    // A pre-release orders below its release.
    if (pre.empty() != other.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
        if (auto order = compare_identifier(pre[i], other.pre[i]); order != 0)
            return order;
    }
    // When all shared identifiers are equal, the longer list is the higher version: 1.0.0-alpha
    // orders below 1.0.0-alpha.1.
    if (auto order = pre.size() <=> other.pre.size(); order != 0)
        return order;
    // Build metadata is compared as plain text, so "10" orders below "9" here.
    return build.compare(other.build) <=> 0;
}

}
