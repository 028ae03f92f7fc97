#include "config/constants.hpp"

#include "config/settings_source.hpp"

namespace drovanel {

std::optional<std::string> existing_snapshots_path() {
    return SettingsSource::of_process().get("SNAPSHOT_PATH");
}

const std::string& PROXY_CACHE_PATH() {
    static const std::string path =
        existing_snapshots_path().value_or((std::filesystem::path(ROOT_PATH) / ".proxy_cache.db").string());
    return path;
}

}  // namespace drovanel
