#pragma once

// `drovanel_release rebuild_container_for_local_testing VOLUME`: refreshes a control-plane volume
// from the working tree, so a locally run backend uses the code as it is now.

#include <filesystem>
#include <string>

#include "cli/maint/release/release_commands.hpp"

namespace drovanel::maint {

// Where the working tree's archive is made, below the repository's root.
inline constexpr std::string_view kControlPlaneSourceZip =
    "drovanel/claude-container/build/control-plane-src.zip";
// The control plane's own step that installs what the unzipped working tree holds.
inline constexpr std::string_view kInstallControlPlaneDependencies =
    "/telvo/bin/install_control_plane_dependencies";

// The required sub-projects of `root`'s working tree (uncommitted edits included) zipped into
// `kControlPlaneSourceZip`, written whole.
std::filesystem::path zip_control_plane_sources(ConcurrencyGroup& group, const std::filesystem::path& root);

// Fills the volume from the control-plane image, then, in a container of it, unzips the archive in
// /telvo/workspace, runs the dependency step and marks the volume ready. The container is killed
// and removed however that ends.
int rebuild_container_for_local_testing(const ReleaseContext& context,
                                        const std::string& control_plane_volume_name);

}  // namespace drovanel::maint
