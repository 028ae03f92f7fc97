#include "interfaces/environments/environment_prefix.hpp"

namespace drovanel {

std::string get_standard_environment_prefix(bool is_dev) {
    return is_dev ? "dev-drovanel-" : "drovanel-";
}

std::string get_environment_prefix(const DrovanelSettings& settings, bool is_dev) {
    if (settings.TESTING.CONTAINER_PREFIX) return *settings.TESTING.CONTAINER_PREFIX + "-";
    return get_standard_environment_prefix(is_dev);
}

}  // namespace drovanel
