#include "core/primitives/log_runtime.hpp"

#include <atomic>
#include <exception>

#include "core/analytics/posthog.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/primitives/runtime_measurement.hpp"

namespace drovanel {

namespace log_runtime_detail {

void emit_analytics_event(const RuntimeMeasurementPayload& measurement) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<RuntimeMeasurementPayload>{
        .name = analytics::DrovanelPosthogEvent::RUNTIME_MEASUREMENT,
        .component = analytics::ProductComponent::CROSS_COMPONENT,
        .payload = measurement,
    });
}

std::atomic<RuntimeMeasurementHook>& hook() {
    static std::atomic<RuntimeMeasurementHook> installed{&emit_analytics_event};
    return installed;
}

void report(std::string_view function_name, std::chrono::steady_clock::time_point start,
            bool is_operation_successful) noexcept {
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::debug("TIMING LOG: {} took {}s to run{}", function_name, duration,
               is_operation_successful ? "" : " and failed");
    try {
        hook().load(std::memory_order_acquire)(RuntimeMeasurementPayload{
            .function_name = std::string(function_name),
            .duration_seconds = duration,
            .is_operation_successful = is_operation_successful,
        });
    } catch (...) {
        log::debug("Failed to emit PostHog runtime event: {}", exception_text(std::current_exception()));
    }
}

}  // namespace log_runtime_detail

void set_runtime_measurement_hook(RuntimeMeasurementHook hook) {
    log_runtime_detail::hook().store(hook != nullptr ? hook : &log_runtime_detail::emit_analytics_event,
                                     std::memory_order_release);
}

}  // namespace drovanel
