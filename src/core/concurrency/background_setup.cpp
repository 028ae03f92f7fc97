#include "core/concurrency/background_setup.hpp"

#include "core/log/log.hpp"

namespace drovanel {

BackgroundSetup::BackgroundSetup(std::string name, std::function<void(ConcurrencyGroup&)> setup)
    : name_(std::move(name)), setup_(std::move(setup)) {}

void BackgroundSetup::ensure_finished(ConcurrencyGroup& concurrency_group) {
    log::trace("About to acquire lock to run setup function for {}.", name_);
    std::lock_guard lock(mutex_);
    ++ensure_finished_call_count_;
    log::info("Acquired lock to run setup function for {}, _ensure_finished_call_count={}.", name_,
              ensure_finished_call_count_);
    if (is_finished_) {
        return;
    }
    ++setup_attempts_;
    log::info("Actually running setup function for {}, _setup_attempts={}.", name_, setup_attempts_);
    setup_(concurrency_group);
    is_finished_ = true;
    log::info("Setup function for {} completed.", name_);
}

std::shared_ptr<ObservableThread> BackgroundSetup::start_run_in_background(
    const std::string& thread_name, ConcurrencyGroup& concurrency_group) {
    // Not under the set-up's mutex: two racing callers may both start a thread, and the second
    // then finds the set-up finished.
    std::lock_guard lock(thread_mutex_);
    if (last_thread_ != nullptr && last_thread_->is_alive()) {
        log::info("Background thread for {} is already running, returning it.", name_);
        return last_thread_;
    }
    log::info("Starting background thread for {}.", name_);
    last_thread_ =
        concurrency_group.start_new_thread([this, &concurrency_group] { ensure_finished(concurrency_group); },
                                           {.name = thread_name,
                                            .target_name = "BackgroundSetup.ensure_finished",
                                            .silenced_exceptions = ExceptionTypes::of<std::exception>(),
                                            .is_checked = false});
    return last_thread_;
}

bool BackgroundSetup::is_finished() const {
    std::lock_guard lock(mutex_);
    return is_finished_;
}

}  // namespace drovanel
