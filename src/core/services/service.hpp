#pragma once

// The base of every service: its start and stop are tied to its own concurrency group.
//
//   service.run({.log_runtimes = true}, [&] { serve(); });
//
// `run` enters the service's group, calls `start()`, runs the body, calls `stop()` however the body
// ended, and leaves the group's scope, which waits for the service's strands and reports their
// failures: every ordinary failure comes out wrapped in a ConcurrencyExceptionGroup. A failure of
// `start()` skips `stop()`. When both the body and `stop()` fail, the body's failure leaves and
// the stop's is logged.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/concurrency/concurrency_group.hpp"
#include "core/primitives/log_runtime.hpp"

namespace drovanel {

struct ServiceRunOptions {
    // Times `start()` and `stop()` under "SERVICES.start.<class>" and "SERVICES.stop.<class>".
    bool log_runtimes = false;
};

class Service {
  public:
    explicit Service(std::shared_ptr<ConcurrencyGroup> concurrency_group);
    virtual ~Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Prepares the service; called once at application start.
    virtual void start() {}
    // Releases the service's resources; called at clean shutdown.
    virtual void stop() {}

    ConcurrencyGroup& concurrency_group() const { return *concurrency_group_; }

    template <class Body>
    decltype(auto) run(ServiceRunOptions options, Body&& body);
    template <class Body>
    decltype(auto) run(Body&& body) {
        return run(ServiceRunOptions{}, std::forward<Body>(body));
    }

    // The concrete class's name without its namespace ("ConfigService").
    std::string class_name() const;

  private:
    void timed_start(const ServiceRunOptions& options);
    void timed_stop(const ServiceRunOptions& options);
    // `stop()` after a failed body: its own failure is logged, so that the body's one leaves.
    void stop_after_failure(const ServiceRunOptions& options) noexcept;

    std::shared_ptr<ConcurrencyGroup> concurrency_group_;
};

template <class Body>
decltype(auto) Service::run(ServiceRunOptions options, Body&& body) {
    return concurrency_group_->run([&]() -> decltype(auto) {
        timed_start(options);
        using Result = std::invoke_result_t<Body&>;
        if constexpr (std::is_void_v<Result>) {
            try {
                body();
            } catch (...) {
                stop_after_failure(options);
                throw;
            }
            timed_stop(options);
        } else {
            std::optional<std::remove_cvref_t<Result>> result;
            try {
                result.emplace(body());
            } catch (...) {
                stop_after_failure(options);
                throw;
            }
            timed_stop(options);
            return std::remove_cvref_t<Result>(std::move(*result));
        }
    });
}

}  // namespace drovanel
