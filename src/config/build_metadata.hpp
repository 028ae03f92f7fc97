#pragma once

#include <string>

#include "core/models/model.hpp"

namespace drovanel {

// The build's identity, handed to the error-reporting set-up.
struct BuildMetadata {
    static constexpr auto model_kind = ModelKind::FROZEN;
    std::string sentry_dsn;
    std::string version;
    std::string git_commit_sha;
    bool is_production = false;
    bool operator==(const BuildMetadata&) const = default;
};
BOOST_DESCRIBE_STRUCT(BuildMetadata, (), (sentry_dsn, version, git_commit_sha, is_production))

// Computed once per argument value. The error-reporting DSN comes from the environment variable
// DROVANEL_TESTING_SENTRY_DSN (testing), DROVANEL_DEV_BACKEND_SENTRY_DSN (development build) or
// DROVANEL_PRODUCTION_BACKEND_SENTRY_DSN; none is built in, and empty means reporting stays off.
const BuildMetadata& get_build_metadata(bool in_testing = false);

}  // namespace drovanel
