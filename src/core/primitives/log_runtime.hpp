#pragma once

// Runtime measurement of a block: logged at debug level ("TIMING LOG: ...") and sent as the
// `runtime_measurement` analytics event.
//
//   auto image = log_runtime("build_image", [&] { return build(); });
//   auto timed_build = log_runtime_decorator("build_image", build);   // every call measured
//   auto timed_build = DROVANEL_LOG_RUNTIME_DECORATOR(build_image);   // labelled with its own name

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace drovanel {

struct RuntimeMeasurementPayload;  // core/primitives/runtime_measurement.hpp

// Where measurements go: by default the `runtime_measurement` analytics event (component
// `cross_component`). Its failures are logged at debug level and dropped.
using RuntimeMeasurementHook = void (*)(const RuntimeMeasurementPayload& measurement);
// Replaces where measurements go (tests); null restores the analytics event.
void set_runtime_measurement_hook(RuntimeMeasurementHook hook);

namespace log_runtime_detail {

void report(std::string_view function_name, std::chrono::steady_clock::time_point start,
            bool is_operation_successful) noexcept;

}  // namespace log_runtime_detail

// Runs `body`, then logs and reports its duration whether or not it failed. The body's result and
// failure pass through unchanged.
template <class Body>
decltype(auto) log_runtime(std::string_view function_name, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            log_runtime_detail::report(function_name, start, false);
            throw;
        }
        log_runtime_detail::report(function_name, start, true);
    } else {
        std::optional<std::remove_cvref_t<Result>> result;
        try {
            result.emplace(body());
        } catch (...) {
            log_runtime_detail::report(function_name, start, false);
            throw;
        }
        log_runtime_detail::report(function_name, start, true);
        return std::remove_cvref_t<Result>(std::move(*result));
    }
}

// `function`, each call measured under `label`.
template <class F>
auto log_runtime_decorator(std::string label, F function) {
    return [label = std::move(label), function = std::move(function)](auto&&... arguments) -> decltype(auto) {
        return log_runtime(label, [&]() -> decltype(auto) {
            return function(std::forward<decltype(arguments)>(arguments)...);
        });
    };
}

}  // namespace drovanel

// Labels the measurement with the function's own name (C++ keeps no names at run time).
#define DROVANEL_LOG_RUNTIME_DECORATOR(function) ::drovanel::log_runtime_decorator(#function, function)
