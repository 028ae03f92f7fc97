#pragma once

// The control plane: the product's own tools for task containers (sshd, bash, git, rsync, ...), built
// once per version as an image whose content lies under /telvo. That folder is copied once into a
// named Docker volume, which every task container mounts read-only at /telvo.
//
//   CONTROL_PLANE_FETCH_BACKGROUND_SETUP.start_run_in_background("ControlPlaneFetch", lifespan);
//   ...
//   CONTROL_PLANE_FETCH_BACKGROUND_SETUP.ensure_finished(group);   // before any container starts
//   const auto mount = get_control_plane_volume_docker_args(group);
//   command.insert(command.end(), mount.begin(), mount.end());

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/enum.hpp>

#include "core/concurrency/background_setup.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/models/model.hpp"

namespace drovanel {

enum class ControlPlaneRunMode { LOCALLY_BUILT, TAGGED_RELEASE };
BOOST_DESCRIBE_ENUM(ControlPlaneRunMode, LOCALLY_BUILT, TAGGED_RELEASE)

// Set and not empty: the volume to use instead of the one named after the image. A volume name only
// ([A-Za-z0-9][A-Za-z0-9_.-]*), never a host path.
inline constexpr std::string_view kControlPlaneVolumeEnvVar = "DROVANEL_CONTROL_PLANE_VOLUME";
// Where the published control-plane images live.
inline constexpr std::string_view kControlPlaneRepository = "registry.drovanel.dev/drovanel/drovanelbase_nix";
// Name of a developer's locally built control plane, before its tag.
inline constexpr std::string_view kLocallyBuiltControlPlanePrefix = "drovanelbase_nix:local_build_";
inline constexpr std::string_view kControlPlaneMountPoint = "/telvo";
inline constexpr std::string_view kControlPlaneVolumeFillMountPoint = "/telvo_volume";
inline constexpr std::string_view kControlPlaneVolumeReadyMarker = "VOLUME_READY.TXT";

// Filling the control-plane volume failed; the cause is the failed command.
class ControlPlaneFetchError : public Error {
  public:
    using Error::Error;
};

// Decides which control-plane image and volume belong to this program. The tag and manifest files
// are read again on every call.
struct ControlPlaneImageNameProvider {
    std::filesystem::path control_plane_tag_path = default_control_plane_tag_path();
    std::filesystem::path control_plane_local_tag_path = default_control_plane_local_tag_path();
    std::filesystem::path control_plane_manifest_path = default_control_plane_manifest_path();
    // Forces a mode whatever the tag files say.
    std::optional<ControlPlaneRunMode> predetermined_run_mode;

    // The resources shipped with the program.
    static std::filesystem::path default_control_plane_tag_path();
    static std::filesystem::path default_control_plane_local_tag_path();
    static std::filesystem::path default_control_plane_manifest_path();

    // `predetermined_run_mode`, else LOCALLY_BUILT when the local tag file exists, else
    // TAGGED_RELEASE.
    ControlPlaneRunMode determine_current_run_mode() const;
    // The local tag (LOCALLY_BUILT) or the published tag, trimmed. FileNotFoundError when missing.
    std::string get_control_plane_git_commit_hash() const;
    // The digest (hexadecimal, no "sha256:") of the manifest entry for this machine's architecture;
    // TelvoItertoolsValueError "Expected exactly one value" unless exactly one entry matches.
    std::string get_control_plane_sha_from_manifest_file(ConcurrencyGroup& group) const;
    // The local image's id without "sha256:" ("unknown_sha256" for another form); ProcessError when
    // Docker does not know the image.
    std::string get_control_plane_sha_from_local_docker_image(const std::string& image_name,
                                                              ConcurrencyGroup& group) const;
    std::string get_control_plane_image_sha256(ConcurrencyGroup& group) const;
    // "drovanelbase_nix:local_build_<local tag>", or the published "<repository>:<tag>@sha256:<digest>".
    std::string determine_control_plane_image_name(ConcurrencyGroup& group) const;
    // DROVANEL_CONTROL_PLANE_VOLUME when set and not empty (ValueError unless it is a volume name),
    // else "telvo_control_plane_<tag>_<digest>".
    std::string get_control_plane_volume_name(ConcurrencyGroup& group) const;

    bool operator==(const ControlPlaneImageNameProvider&) const = default;
};
BOOST_DESCRIBE_STRUCT(ControlPlaneImageNameProvider, (),
                      (control_plane_tag_path, control_plane_local_tag_path, control_plane_manifest_path,
                       predetermined_run_mode))

// "-v" and "<volume>:/telvo:ro", for `docker run`.
std::vector<std::string> get_control_plane_volume_docker_args(
    ConcurrencyGroup& group, const ControlPlaneImageNameProvider& names = {});

// Fills the volume from the image's /telvo unless it is ready already; ControlPlaneFetchError when
// the copy fails. Fetches a published image first (settings decide where from).
void fetch_control_plane_volume(ConcurrencyGroup& group, const ControlPlaneImageNameProvider& names = {});

// Runs `fetch_control_plane_volume` with the defaults, once per process.
extern BackgroundSetup CONTROL_PLANE_FETCH_BACKGROUND_SETUP;

}  // namespace drovanel
