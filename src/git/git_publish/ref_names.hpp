#pragma once

// The small name and identity checks that publishing and the Git tab's network commands make
// before a name from the configuration or the page reaches Git.

#include <string_view>

namespace tavrin_vazi_lib::git_publish {

/// Whether `name` can stand as one remote or branch name: not empty, not "HEAD" or "@", no
/// leading "-" or ".", no ".." "@{" "//", no part that is empty, begins with "." or ends with
/// ".lock", no control byte, space, DEL or any of "*:?[\^~".
bool is_valid_ref_component(std::string_view name);

/// Whether `text` is a commit identity: exactly 40 or 64 ASCII hexadecimal digits.
bool is_commit_identity(std::string_view text);

/// Whether two texts are equal once ASCII letters are compared without case.
bool equal_ignoring_ascii_case(std::string_view left, std::string_view right);

}
