#include "agents/common/side_steps.hpp"

#include <exception>
#include <future>

#include "core/concurrency/thread_pool.hpp"

namespace drovanel {

void run_beside(ConcurrencyGroup& group, const std::function<void()>& side,
                const std::function<void()>& main) {
    ObservableThreadPoolExecutor pool(group, {.max_workers = 1, .thread_name_prefix = "side_step"});
    pool.run([&](ObservableThreadPoolExecutor& workers) {
        std::future<void> beside = workers.submit(side);
        std::exception_ptr main_failure;
        try {
            main();
        } catch (...) {
            main_failure = std::current_exception();
        }
        beside.get();
        if (main_failure) std::rethrow_exception(main_failure);
    });
}

}  // namespace drovanel
