#pragma once

// The one name prefix of every container and image the program makes, and the name suffixes that
// tell its kinds of image apart.

#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "config/version.hpp"

namespace drovanel {

// Snapshot images are named prefix, project id and this.
inline constexpr std::string_view kSnapshotSuffix = "-snapshot";
// The user's own image before it is wrapped ends its tag with this.
inline constexpr std::string_view kUserImageSuffix = "_user_image_to_wrap";

// "dev-drovanel-" for a development build, else "drovanel-".
std::string get_standard_environment_prefix(bool is_dev = is_dev_build());
// The prefix of every container and image the service makes: TESTING__CONTAINER_PREFIX and a dash
// when set, else the standard prefix.
std::string get_environment_prefix(const DrovanelSettings& settings, bool is_dev = is_dev_build());

}  // namespace drovanel
