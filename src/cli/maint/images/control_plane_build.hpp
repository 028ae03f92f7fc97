#pragma once

// Building the control-plane image (the tools task containers mount read-only at /telvo) from this
// repository's recipe, drovanel/claude-container/Dockerfile.base_nix. Run from the repository's root.
//
//   ConcurrencyGroup group("drovanel_dev");
//   group.run([&](ConcurrencyGroup& g) { build_control_plane_locally(g, {.use_depot = false}); });
//
// The build context is the recipe's folder; the command first fills its build/ folder (the project
// files, an archive of the control plane's sources, and the programs prepare-programs.sh builds on
// this machine).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {

inline constexpr std::string_view kControlPlaneDockerfile = "drovanel/claude-container/Dockerfile.base_nix";
inline constexpr std::string_view kControlPlaneContext = "drovanel/claude-container/";
// Fills <context>/build/programs/ with what the recipe copies in but cannot build itself.
inline constexpr std::string_view kControlPlanePrepareScript =
    "drovanel/claude-container/prepare-programs.sh";
inline constexpr std::string_view kLocalControlPlaneImagePrefix = "drovanelbase_nix:local_build_";
// The resources the program is built with, in this repository.
inline constexpr std::string_view kResourcesFolder = "resources";
// The base image a build takes instead of the recipe's own (ARG CONTROL_PLANE_BASE), when set.
inline constexpr std::string_view kControlPlaneBaseVariable = "CONTROL_PLANE_BASE";

// The root's project manifest, the version's home. The root locks no dependencies of its own, so the
// lock file of the project files has no name here and nothing is copied for it.
inline constexpr std::string_view kProjectManifest = "drovanel.toml";

// The folders of this repository the control plane is made of.
inline constexpr std::array<std::string_view, 4> CONTROL_PLANE_REQUIRED_SUBPROJECTS = {
    "drovanel/claude-container", "tools/agent-clis", "tools/model-proxy", "tools/ttyd"};

class ControlPlaneBuildError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

enum class ImageBuilder { DEPOT, BUILDX, CLASSIC };

struct ControlPlaneBuild {
    bool use_depot = false;
    // The commit, with its "-dirty" suffix when it has one.
    std::string commit;
    std::string image_name;
    bool push = false;
};

struct BuildLocallyOptions {
    bool use_depot = false;
};

// The builder's command line for `build` with these build arguments (name, value), in order.
std::vector<std::string> control_plane_build_command(
    const ControlPlaneBuild& build, ImageBuilder builder,
    const std::vector<std::pair<std::string, std::string>>& build_args);

// Throws ControlPlaneBuildError "The Depot command-line tool is not installed; run with
// --no-use-depot" when Depot is asked for and not on the search path.
void require_depot_when_asked(bool use_depot);

// Fills the context's build/ folder, then builds (and pushes, when asked). Throws
// ControlPlaneBuildError "This command must be run from the git repo root" outside the repository's
// root, and "Docker build failed" when the builder fails.
void build_control_plane(ConcurrencyGroup& group, const ControlPlaneBuild& build);

// Throws ControlPlaneBuildError when `git status --porcelain` prints anything or fails.
void check_working_tree_is_clean(ConcurrencyGroup& group);

// `build-control-plane-locally`: this clean tree's HEAD built for this machine into the local
// Docker, then the local tag file naming it (the program then runs the local build). Returns the
// image's name.
std::string build_control_plane_locally(ConcurrencyGroup& group, const BuildLocallyOptions& options);

// Where the local tag file lies in this repository.
std::filesystem::path local_control_plane_tag_file();

}  // namespace drovanel::maint
