#pragma once

// `drovanel_release rebuild_container_for_local_testing VOLUME`: refreshes a control-plane volume
// from the working tree, so a locally run backend uses the code as it is now.

#include <string>

#include "cli/maint/release/release_commands.hpp"

namespace drovanel::maint {

int rebuild_container_for_local_testing(const ReleaseContext& context,
                                        const std::string& control_plane_volume_name);

}  // namespace drovanel::maint
