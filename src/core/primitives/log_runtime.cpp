#include "core/primitives/log_runtime.hpp"

#include <atomic>
#include <exception>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"

namespace drovanel {

namespace log_runtime_detail {

std::atomic<RuntimeMeasurementHook>& hook() {
    static std::atomic<RuntimeMeasurementHook> installed{nullptr};
    return installed;
}

void report(std::string_view function_name, std::chrono::steady_clock::time_point start,
            bool is_operation_successful) noexcept {
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::debug("TIMING LOG: {} took {}s to run{}", function_name, duration,
               is_operation_successful ? "" : " and failed");
    auto emit = hook().load(std::memory_order_acquire);
    if (emit == nullptr) {
        return;
    }
    try {
        emit(RuntimeMeasurement{std::string(function_name), duration, is_operation_successful});
    } catch (...) {
        log::debug("Failed to emit PostHog runtime event: {}", exception_text(std::current_exception()));
    }
}

}  // namespace log_runtime_detail

void set_runtime_measurement_hook(RuntimeMeasurementHook hook) {
    log_runtime_detail::hook().store(hook, std::memory_order_release);
}

}  // namespace drovanel
