#pragma once

// The GitHub account the command-line tool is signed in to, and the sign-in in a terminal.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib::github {

/// What the GitHub settings show of the tool and its account.
struct GitHubStatus {
    bool available = false;
    bool authenticated = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<std::string> login;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;
    std::optional<std::string> profile_url;
    std::optional<std::string> error;
};

/// The ten keys, always present, in their documented order.
nlohmann::ordered_json to_json(const GitHubStatus& status);

/// Runs a prepared `gh` command to its end (input closed), keeping both whole outputs; fails
/// when it cannot start or read, or after 15 seconds (the child is then killed).
boost::asio::awaitable<std::expected<process::RunOutput, std::string>> github_status_output(process::Command command);

/// The sentence for an account question that failed with `detail`.
std::string account_sentence(const std::string& detail);

/// Reads the tool's location, version and account. Never fails.
boost::asio::awaitable<GitHubStatus> github_status();

/// Opens a terminal window running the tool's browser sign-in; does not wait for it.
boost::asio::awaitable<std::expected<void, std::string>> github_login();

}
