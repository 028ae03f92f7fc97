#pragma once

// What the image build needs from the image tarball fetch and the control-plane volume: the fetch of
// an image into Docker and the one background set-up that fills the control-plane volume.
//
// Stand-ins until both are on this branch: the fetch fails as not available, the control-plane
// set-up only logs.

#include <string>

#include "core/concurrency/background_setup.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "providers/docker/image_tarball.hpp"

namespace drovanel {

// Makes the image available to the local Docker daemon.
void fetch_image_from_cdn(const std::string& image_url, ImagePurpose image_purpose,
                          ConcurrencyGroup& concurrency_group);

// Fills the control-plane volume once per process (declared by control_plane.hpp once that is here).
extern BackgroundSetup CONTROL_PLANE_FETCH_BACKGROUND_SETUP;

}  // namespace drovanel
