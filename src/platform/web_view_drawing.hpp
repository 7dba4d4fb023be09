#pragma once

#include <filesystem>

namespace tavrin_vazi_lib::platform {

/// Whether the machine offers a GPU render node (a "renderD*" device in `dri_folder`). Without
/// one, GL drawing can only go through a software renderer.
bool gpu_render_node_present(const std::filesystem::path& dri_folder);

/// Before the first web view: on a machine without a GPU render node the web view draws on the
/// CPU. Its GPU path would otherwise run through a software GL renderer, which draws a large
/// page several times slower than the CPU path and stalls frames for hundreds of milliseconds.
/// A choice already made in the environment is kept.
void choose_web_view_drawing();

}
