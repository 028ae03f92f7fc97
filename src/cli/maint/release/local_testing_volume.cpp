#include "cli/maint/release/local_testing_volume.hpp"

#include <cstdio>

namespace drovanel::maint {

int rebuild_container_for_local_testing(const ReleaseContext& /*context*/,
                                        const std::string& /*control_plane_volume_name*/) {
    std::fputs("rebuild_container_for_local_testing is not available in this build\n", stderr);
    return 1;
}

}  // namespace drovanel::maint
