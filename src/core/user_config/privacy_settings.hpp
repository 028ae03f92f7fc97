#pragma once

// The user's consent flags, as analytics and error reporting read them. Every field here also
// exists in UserConfig under the same name (checked at compile time in user_config.hpp).

#include <boost/describe.hpp>

namespace drovanel {

struct PrivacySettings {
    bool is_error_reporting_enabled = false;
    bool is_product_analytics_enabled = false;
    bool is_llm_logs_enabled = false;
    bool is_session_recording_enabled = false;
    bool is_repo_backup_enabled = false;
    bool is_full_contribution = false;
    bool operator==(const PrivacySettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(PrivacySettings, (),
                      (is_error_reporting_enabled, is_product_analytics_enabled, is_llm_logs_enabled,
                       is_session_recording_enabled, is_repo_backup_enabled, is_full_contribution))

}  // namespace drovanel
