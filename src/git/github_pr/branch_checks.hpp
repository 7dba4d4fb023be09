#pragma once

// The checks every pull-request operation makes on a branch name, and the checked-out branch
// with its head commit.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin_vazi_lib::github_pr {

/// Refuses, with "<label> is not a valid Git branch name.", a name Git or GitHub would
/// misread: empty or over 255 bytes, leading "-" or "/", trailing "." or "/", "..", "@{",
/// "//", white space, control characters or any of ~ ^ : ? * [ \.
std::expected<void, std::string> validate_ref(std::string_view name, std::string_view label);

/// Whether Git takes `name` as a full reference name, as `git check-ref-format` decides it
/// without options: at least two components, none empty, starting with "." or ending with
/// ".lock"; no "..", "@{", control characters, space, ~ ^ : ? * [ \; not ending with "."; not "@".
bool is_reference_name(std::string_view name);

/// The checked-out branch of `folder` and its HEAD commit id; a detached HEAD is refused.
/// Blocking.
std::expected<std::pair<std::string, std::string>, std::string> branch_and_head(const std::filesystem::path& folder);

}
