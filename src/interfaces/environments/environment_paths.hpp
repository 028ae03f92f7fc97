#pragma once

// Environments kept in a host folder (the local environment) map every absolute path inside the
// environment to a path below their root folder. A path that would lead
// outside the root, lexically ("/../x") or through a symbolic link, is refused, never followed.

#include <filesystem>
#include <string>
#include <string_view>

namespace drovanel {

// The host path of `environment_path` below `root`: "/code/a" -> <root>/code/a. EnvironmentFailure
// when the path is not absolute, holds a NUL character, climbs above "/", or reaches outside the
// root through a symbolic link.
std::filesystem::path host_path_below_root(const std::filesystem::path& root,
                                           std::string_view environment_path);

// The reverse: the absolute path inside the environment of a host path below `root`, normalised
// ("/" for the root itself). EnvironmentFailure for a host path outside the root.
std::string environment_path_below_root(const std::filesystem::path& root,
                                        const std::filesystem::path& host_path);

}  // namespace drovanel
