#pragma once

// Named points in the skills' file work where a test can change the disk between two steps
// or make the next call fail. Nothing is installed in the application, where each point
// costs one check of an empty function.

#include <functional>
#include <string_view>

namespace tavrin_vazi_lib::skills::file_seams {

/// Called at each point with its name; answers an error number the caller then fails the
/// step with, or 0 to go on.
using Seam = std::function<int(std::string_view point)>;

/// Installs `seam` for the whole process (an empty function removes it).
void install(Seam seam);

/// Runs the installed seam at `point`: 0 when none is installed or it lets the step run.
int reach(std::string_view point);

}
