#pragma once

// The analytics payload of a runtime measurement (`log_runtime`).

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "core/analytics/consent.hpp"

namespace drovanel {

struct RuntimeMeasurementPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("function_name", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Name of the function being measured"),
        analytics::with_consent("duration_seconds", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Runtime duration in seconds"),
        analytics::with_consent("is_operation_successful", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Whether the operation succeeded or caused an exception"),
    };

    std::optional<std::string> function_name;
    std::optional<double> duration_seconds;
    std::optional<bool> is_operation_successful;

    bool operator==(const RuntimeMeasurementPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(RuntimeMeasurementPayload, (),
                      (function_name, duration_seconds, is_operation_successful))
DROVANEL_POSTHOG_PAYLOAD(RuntimeMeasurementPayload);

}  // namespace drovanel
