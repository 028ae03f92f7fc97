#include "config/build_metadata.hpp"

#include "config/settings_source.hpp"
#include "config/version.hpp"
#include "core/log/log.hpp"

namespace drovanel {
namespace build_metadata_detail {

BuildMetadata compute(bool in_testing) {
    const bool is_production = !in_testing && !is_dev_build();
    const char* variable = in_testing       ? "DROVANEL_TESTING_SENTRY_DSN"
                           : is_dev_build() ? "DROVANEL_DEV_BACKEND_SENTRY_DSN"
                                            : "DROVANEL_PRODUCTION_BACKEND_SENTRY_DSN";
    BuildMetadata metadata{
        .sentry_dsn = SettingsSource::of_process().get(variable).value_or(""),
        .version = std::string(get_version()),
        .git_commit_sha = std::string(get_git_commit_sha()),
        .is_production = is_production,
    };
    // The DSN stays out of the log.
    log::info("Running Drovanel version {}", metadata.version,
              fmt::arg("git_commit_sha", metadata.git_commit_sha),
              fmt::arg("is_production", metadata.is_production));
    return metadata;
}

}  // namespace build_metadata_detail

const BuildMetadata& get_build_metadata(bool in_testing) {
    if (in_testing) {
        static const BuildMetadata testing = build_metadata_detail::compute(true);
        return testing;
    }
    static const BuildMetadata normal = build_metadata_detail::compute(false);
    return normal;
}

}  // namespace drovanel
