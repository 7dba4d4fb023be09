#pragma once

#include <filesystem>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib::project_git {

/// A prepared, unstarted run of the program "git" in `folder`: the variables that would
/// point Git at another repository are removed, and PATH is the tool search path of the
/// application's own PATH and HOME (read at every call), so Git is found even when the
/// application started with a short PATH. The standard streams are left to the caller.
process::Command git_command(const std::filesystem::path& folder);

}
