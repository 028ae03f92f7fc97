#pragma once

// Publishing images where the program fetches them from: the control plane pushed to its registry,
// and image tarballs ("images/<safe name>.tar", what `docker save` writes, each followed by its
// "<key>.sha256" object) in the bucket behind the image download host. Run from the repository's
// root by the maintainers.
//
//   ConcurrencyGroup group("drovanel_dev");
//   group.run([&](ConcurrencyGroup& g) { build_and_publish_control_plane(g, {.use_depot = false}); });

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/maint/images/object_storage.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {

// The registry and organisation the control plane is pushed to; DROVANEL_CONTROL_PLANE_REGISTRY
// overrides it.
inline constexpr std::string_view kControlPlaneRegistryVariable = "DROVANEL_CONTROL_PLANE_REGISTRY";
inline constexpr std::string_view kControlPlaneImageName = "/drovanelbase_nix:";
// Where images move between machines as files (`fetch-docker-data`, `load-docker-data`), in the
// system's temporary folder (/tmp unless TMPDIR names another).
inline constexpr std::string_view kControlPlaneTransferTarball = "control_plane.tar";
inline constexpr std::string_view kDefaultDevcontainerTransferTarball = "default_devcontainer.tar";

class ImagePublishError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// DROVANEL_CONTROL_PLANE_REGISTRY, else the part of the repository the program pulls from before
// "/drovanelbase_nix".
std::string control_plane_registry_prefix();

// "images/" + docker_image_url_to_s3_safe_name(image_url, platform) + ".tar".
std::string image_tarball_key(std::string_view image_url, std::string_view platform);

// The pinned manifest file's text: `docker manifest inspect`'s document on one line, keys in the order
// received, separators ", " and ": ", then a newline. ValueError when it is not JSON.
std::string pinned_manifest_text(std::string_view inspected);

// Pulls the image for linux/<platform> in a fresh temporary folder, saves it there and uploads it,
// then its checksum object "<key>.sha256" (as sha256sum writes it) once the tarball is complete.
// `image_type` names the image in the log ("control_plane", "default_devcontainer").
void publish_image_tarball(ConcurrencyGroup& group, const std::string& image_url, std::string_view image_type,
                           std::string_view platform, const StorageClient& client, const std::string& bucket);

struct BuildControlPlaneOptions {
    bool use_depot = true;
    // A dirty tree is built with "-dirty" after the commit instead of refused.
    bool debug = false;
    bool update_pinned_version = true;
};

// `build-control-plane`: built for amd64 and arm64 and pushed, both tarballs published at once,
// then (when asked) the tag and manifest files pinned, each written whole and renamed into place.
void build_and_publish_control_plane(ConcurrencyGroup& group, const BuildControlPlaneOptions& options);

// `publish-control-plane-and-default-dev-container-to-s3`: the pinned control plane, then the
// default development-container image, each for arm64 then amd64, one after the other.
void publish_control_plane_and_default_dev_container_to_s3(ConcurrencyGroup& group);

// `fetch-docker-data`: the control plane built locally with Depot while the default image is
// fetched, then both saved to the transfer tarballs (a private name in their folder, renamed into
// place; a symbolic link there is refused).
void fetch_docker_data(ConcurrencyGroup& group);

// `load-docker-data`: both transfer tarballs loaded, then the default image pulled.
void load_docker_data(ConcurrencyGroup& group);

// Where the pinned files lie in this repository.
std::filesystem::path control_plane_tag_file();
std::filesystem::path control_plane_manifest_file();

}  // namespace drovanel::maint
