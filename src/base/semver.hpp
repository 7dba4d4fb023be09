#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// A Semantic Versioning 2.0.0 version.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    /// Dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre;
    /// Build metadata without the "+"; empty when none.
    std::string build;

    /// Parses the whole text (no surrounding characters, no leading zeros).
    static std::optional<SemVer> parse(std::string_view text);
    /// major.minor.patch[-pre][+build]
    std::string to_string() const;

    /// Semantic-version order, with build metadata compared last as a tie-break.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}
