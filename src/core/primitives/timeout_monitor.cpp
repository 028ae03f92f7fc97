#include "core/primitives/timeout_monitor.hpp"

#include <fmt/format.h>

#include "core/log/log_exception.hpp"

namespace drovanel {

TimeoutException::TimeoutException(Seconds timeout)
    : ExpectedError(fmt::format("Timeout of {}s exceeded", timeout.count())), timeout_(timeout) {}

void raise_timeout_exception(Seconds timeout) {
    throw TimeoutException(timeout);
}

namespace timeout_monitor_detail {

Monitor::Monitor(ConcurrencyGroup& group, Seconds timeout, TimeoutHandler on_timeout)
    : finished_(std::make_shared<Event>()) {
    thread_ = group.start_new_thread(
        [finished = finished_, timeout, on_timeout = std::move(on_timeout)] {
            if (!finished->wait(timeout)) {
                on_timeout(timeout);
            }
        },
        {.target_name = "timeout_monitor"});
}

void Monitor::finish(const std::exception_ptr& block_failure) {
    finished_->set();
    try {
        thread_->join();
    } catch (TimeoutException& timeout_failure) {
        if (is_termination_request(block_failure)) {
            std::rethrow_exception(block_failure);
        }
        if (block_failure != nullptr) {
            timeout_failure.set_block_failure(block_failure);
        }
        throw;
    } catch (...) {
        if (is_termination_request(block_failure)) {
            std::rethrow_exception(block_failure);
        }
        if (block_failure != nullptr) {
            log_exception(block_failure,
                          "The block watched by a timeout monitor failed before its handler did");
        }
        throw;
    }
    if (block_failure != nullptr) {
        std::rethrow_exception(block_failure);
    }
}

}  // namespace timeout_monitor_detail

}  // namespace drovanel
