#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

struct Shell;

/// A value as JSON text for the page (invalid UTF-8 replaced).
std::string json_text(const nlohmann::json& value);

/// Routes one call of the page: the automation probe (under test automation), the
/// shell's own operations ("plugin:…"), then the application's commands.
void on_command(Shell& shell, platform::IpcRequest request, platform::IpcReply reply);

/// Serves the interface's files from the page scheme.
platform::SchemeResponse on_page_request(const Shell& shell, std::string_view path);

/// The asset scheme's answer for a path: the file of the asset scope, or the refusal
/// (403 outside the scope or a bad path, 404 missing, 413 over the size limit). Reads the
/// disk.
platform::SchemeResponse asset_response(std::string_view path);

/// Serves a file of the asset scope from the asset scheme, read on the blocking pool.
void on_asset_request(std::string path, platform::SchemeReply reply);

}
