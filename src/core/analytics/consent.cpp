#include "core/analytics/consent.hpp"

#include "core/log/log.hpp"

namespace drovanel::analytics {

bool is_consent_allowable(std::optional<ConsentLevel> required_consent,
                          const PrivacySettings& privacy_settings) {
    if (!required_consent) return true;
    switch (*required_consent) {
        case ConsentLevel::NONE:
            return true;
        case ConsentLevel::ERROR_REPORTING:
            return privacy_settings.is_error_reporting_enabled;
        case ConsentLevel::PRODUCT_ANALYTICS:
            return privacy_settings.is_product_analytics_enabled;
        case ConsentLevel::LLM_LOGS:
            return privacy_settings.is_llm_logs_enabled;
        case ConsentLevel::SESSION_RECORDING:
            return privacy_settings.is_session_recording_enabled;
        case ConsentLevel::NEVER_PERSIST:
            return false;
    }
    log::info("Unexpected consent level: {}", static_cast<int>(*required_consent));
    return false;
}

}  // namespace drovanel::analytics
