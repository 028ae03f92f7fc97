#pragma once

// Files shipped with the program, found beside an installed program (<prefix>/bin/x reads
// <prefix>/share/drovanel) or, for a program run from the build tree, in the build's copy.
//
//   const auto tag_file = resource_path(CONTROL_PLANE_TAG_PATH);

#include <filesystem>
#include <string_view>

namespace drovanel {

// The folder that holds the resources.
const std::filesystem::path& resource_root();

// `relative` below the resource root; the file need not exist.
std::filesystem::path resource_path(std::string_view relative);

}  // namespace drovanel
