#pragma once

// Periodic dumps of the task report into a folder, for runs that are watched only afterwards.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/async/task_group.hpp"

namespace drovanel {

// Creates `log_dir` (with parents), then for ever: writes the current loop's report to
// "{log_dir}/{YYYYmmdd_HHMMSS}.log" (local time), logs the path at debug level and waits `interval`.
boost::asio::awaitable<void> periodically_log_async_stacks(std::filesystem::path log_dir,
                                                           std::chrono::duration<double> interval);

// Runs the periodic dump as the child "periodically_log_async_stacks" of `task_group` until every other
// child of the group has ended (and still has, 1 s later), then cancels the dump and waits for it.
// Await it from the group's body, not from a child of the group.
boost::asio::awaitable<void> inject_async_stack_trace_logger(
    PropagatingTaskGroup& task_group, std::filesystem::path log_dir,
    std::chrono::duration<double> log_interval = std::chrono::seconds(60));

}  // namespace drovanel
