#include "providers/docker/devcontainer_fetches.hpp"

#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/models/enum.hpp"

namespace drovanel {

void fetch_image_from_cdn(const std::string& image_url, ImagePurpose image_purpose,
                          ConcurrencyGroup& /*concurrency_group*/) {
    throw NotImplementedError("Fetching the " + std::string(enum_text(image_purpose)) + " image " +
                              image_url + " into Docker is not available in this build");
}

BackgroundSetup CONTROL_PLANE_FETCH_BACKGROUND_SETUP(
    "ControlPlaneFetchBackgroundSetup",
    [](ConcurrencyGroup&) { log::debug("The control-plane volume fill is not available in this build"); });

}  // namespace drovanel
