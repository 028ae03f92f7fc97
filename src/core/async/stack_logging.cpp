#include "core/async/stack_logging.hpp"

#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/async/stack_report.hpp"
#include "core/log/log.hpp"

namespace drovanel {

namespace stack_logging_detail {

// How long the other children must stay ended before the dump stops: a child may start another.
constexpr std::chrono::seconds kSettleTime{1};

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%Y%m%d_%H%M%S}", local);
}

boost::asio::awaitable<void> sleep_for(std::chrono::duration<double> duration) {
    boost::asio::steady_timer timer(
        co_await boost::asio::this_coro::executor,
        std::chrono::duration_cast<boost::asio::steady_timer::duration>(duration));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

bool has_others_running(const PropagatingTaskGroup& task_group, const AnyTask& dumper) {
    for (const auto& task : task_group.tasks()) {
        if (task != dumper && !task.is_done()) {
            return true;
        }
    }
    return false;
}

}  // namespace stack_logging_detail

boost::asio::awaitable<void> periodically_log_async_stacks(std::filesystem::path log_dir,
                                                           std::chrono::duration<double> interval) {
    std::filesystem::create_directories(log_dir);
    auto& loop = AsyncLoop::current_or_throw();
    for (;;) {
        const auto path = log_dir / (stack_logging_detail::local_timestamp() + ".log");
        dump_all_async_task_stacks(path, &loop);
        log::debug("Dumped async stack traces to {}", path.string());
        co_await stack_logging_detail::sleep_for(interval);
    }
}

boost::asio::awaitable<void> inject_async_stack_trace_logger(PropagatingTaskGroup& task_group,
                                                             std::filesystem::path log_dir,
                                                             std::chrono::duration<double> log_interval) {
    const AnyTask dumper = task_group.spawn(periodically_log_async_stacks(std::move(log_dir), log_interval),
                                            "periodically_log_async_stacks");
    for (;;) {
        for (const auto& task : task_group.tasks()) {
            if (task != dumper) {
                co_await task.until_done();
            }
        }
        co_await stack_logging_detail::sleep_for(stack_logging_detail::kSettleTime);
        if (!stack_logging_detail::has_others_running(task_group, dumper)) {
            break;
        }
    }
    dumper.cancel();
    co_await dumper.until_done();
}

}  // namespace drovanel
