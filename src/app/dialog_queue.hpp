#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// Under test automation only: the answers of the open and save dialogs, written by the
/// test ahead of time into one file, one JSON value a line (a path, a list of paths, or
/// null for a cancelled dialog). Each dialog takes the next line not taken yet; the test
/// may append lines while the application runs.
class DialogQueue {
public:
    explicit DialogQueue(std::filesystem::path file);

    /// The next answer; a failure sentence when none is queued or the line is not JSON.
    std::expected<nlohmann::json, std::string> next();

private:
    std::filesystem::path m_file;
    std::size_t m_taken = 0;
};

}
