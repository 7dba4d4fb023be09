#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/opener.hpp"

namespace tavrin_vazi_lib::workspace_folder {

/// Shows a thread's working folder with the desktop's opener, without waiting for it.
/// The path (a link to a folder is fine) is handed to the opener as it was given.
std::expected<void, std::string> open_folder(std::string_view path, const platform::Opener& opener);

/// The same with the desktop's default opener.
std::expected<void, std::string> open_folder(std::string_view path);

}
