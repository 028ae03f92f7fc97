#include "services/local_sync/debounce.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {

MonotonicSecondsClock steady_seconds_clock() {
    return [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

// ---------------------------------------------------------------------------------------------
// DeadlineTimerThread

DeadlineTimerThread::DeadlineTimerThread(Tag, std::shared_ptr<const ReadOnlyEvent> stop_event,
                                         std::shared_ptr<const ReadOnlyEvent> group_shutdown_event)
    : stop_event_(std::move(stop_event)), group_shutdown_event_(std::move(group_shutdown_event)) {}

DeadlineTimerThread::~DeadlineTimerThread() = default;

std::shared_ptr<DeadlineTimerThread> DeadlineTimerThread::start_in(
    ConcurrencyGroup& group, const std::string& name, std::shared_ptr<const ReadOnlyEvent> stop_event) {
    auto runner = std::make_shared<DeadlineTimerThread>(Tag{}, std::move(stop_event), group.shutdown_event());
    group.start_new_thread([runner] { runner->run(); },
                           {.name = name, .target_name = "DeadlineTimerThread.run"});
    return runner;
}

void DeadlineTimerThread::close() {
    std::lock_guard lock(lock_);
    is_closed_ = true;
    notify_locked();
}

void DeadlineTimerThread::close_and_wait() {
    close();
    if (thread_id_.load() != std::this_thread::get_id()) exited_.wait();
}

bool DeadlineTimerThread::is_ending_locked() const {
    return is_closed_ || has_exited_ || stop_event_->is_set() || group_shutdown_event_->is_set();
}

void DeadlineTimerThread::notify_locked() {
    std::exchange(wake_, std::make_shared<Event>())->set();
}

void DeadlineTimerThread::arm(const std::shared_ptr<OneShotTimer>& timer, Seconds interval) {
    std::shared_ptr<OneShotTimer> replaced;
    {
        std::lock_guard lock(lock_);
        if (is_ending_locked()) {
            replaced = timer;  // would never run: finished at once, so it is not pending
        } else {
            replaced = std::exchange(armed_, timer);
            deadline_ = std::chrono::steady_clock::now() + to_steady_duration(interval);
            notify_locked();
        }
    }
    // A timer displaced without being cancelled would stay pending for ever.
    if (replaced) replaced->finish();
}

void DeadlineTimerThread::disarm(const OneShotTimer& timer) {
    std::lock_guard lock(lock_);
    if (armed_.get() != &timer) return;
    armed_.reset();
    notify_locked();
}

void DeadlineTimerThread::run() {
    thread_id_.store(std::this_thread::get_id());
    struct MarkExited {
        Event& exited;
        ~MarkExited() { exited.set(); }
    } mark_exited{exited_};
    std::vector<int> stop_descriptors;
    stop_event_->add_wait_descriptors(stop_descriptors);
    group_shutdown_event_->add_wait_descriptors(stop_descriptors);
    for (;;) {
        std::shared_ptr<OneShotTimer> due;
        std::shared_ptr<Event> wake;
        std::optional<Seconds> wait;
        {
            std::lock_guard lock(lock_);
            if (is_ending_locked()) {
                has_exited_ = true;
                due = std::move(armed_);
            } else {
                const auto now = std::chrono::steady_clock::now();
                if (armed_ && now >= deadline_) {
                    due = std::move(armed_);
                } else {
                    wake = wake_;
                    if (armed_) wait = std::chrono::duration_cast<Seconds>(deadline_ - now);
                }
            }
        }
        if (!wake) {
            if (has_exited_) {
                if (due) due->finish();
                return;
            }
            due->fire();
            continue;
        }
        std::vector<int> descriptors = stop_descriptors;
        wake->add_wait_descriptors(descriptors);
        wait_for_descriptors(descriptors, nullptr, wait);
    }
}

// ---------------------------------------------------------------------------------------------
// OneShotTimer

OneShotTimer::OneShotTimer(std::string name, Seconds interval, std::function<void()> function,
                           std::shared_ptr<DeadlineTimerThread> runner)
    : name_(std::move(name)),
      interval_(interval),
      function_(std::move(function)),
      runner_(std::move(runner)) {}

void OneShotTimer::start() {
    {
        std::lock_guard lock(lock_);
        if (is_started_) throw AssertionError("Timer " + name_ + " started twice");
        is_started_ = true;
        if (is_finished_) return;
    }
    runner_->arm(shared_from_this(), interval_);
}

void OneShotTimer::cancel() {
    finish();
    runner_->disarm(*this);
}

void OneShotTimer::finish() {
    std::lock_guard lock(lock_);
    is_finished_ = true;
}

bool OneShotTimer::is_finished() const {
    std::lock_guard lock(lock_);
    return is_finished_;
}

bool OneShotTimer::is_pending() const {
    std::lock_guard lock(lock_);
    return is_started_ && !is_finished_;
}

void OneShotTimer::fire() {
    if (is_finished()) return;
    try {
        function_();
    } catch (const TerminationRequest&) {
        finish();
        throw;
    } catch (...) {
        log_exception(std::current_exception(), "Exception in timer {}", name_);
    }
    finish();
}

// ---------------------------------------------------------------------------------------------
// BundledThreadingContext

BundledThreadingContext::BundledThreadingContext(std::shared_ptr<const ReadOnlyEvent> stop_event)
    : stop_event_(std::move(stop_event)) {}

bool BundledThreadingContext::register_and_start_timer(const std::shared_ptr<OneShotTimer>& timer) {
    if (timer->name().empty()) throw AssertionError("Timer must have a name to be registered");
    std::lock_guard lock(lock_);
    if (stop_event_->is_set()) return false;
    timers_[timer->name()] = timer;
    timer->start();
    return true;
}

void BundledThreadingContext::unregister_timer(const OneShotTimer& timer) {
    std::lock_guard lock(lock_);
    timers_.erase(timer.name());
}

void BundledThreadingContext::stop_all_timers() {
    std::lock_guard lock(lock_);
    for (const auto& [name, timer] : timers_) timer->cancel();
    timers_.clear();
}

std::map<std::string, std::shared_ptr<OneShotTimer>> BundledThreadingContext::timers() const {
    std::lock_guard lock(lock_);
    return timers_;
}

// ---------------------------------------------------------------------------------------------
// DebounceController

DebounceController::DebounceController(std::shared_ptr<BundledThreadingContext> threading_context,
                                       ConcurrencyGroup& group, std::string name,
                                       std::function<void()> callback, Seconds debounce_seconds,
                                       Seconds max_debounce_seconds, MonotonicSecondsClock clock)
    : threading_context_(std::move(threading_context)),
      name_(std::move(name)),
      callback_(std::move(callback)),
      debounce_seconds_(debounce_seconds),
      max_debounce_seconds_(max_debounce_seconds),
      clock_(std::move(clock)),
      runner_(DeadlineTimerThread::start_in(group, name_, threading_context_->stop_event())) {}

DebounceController::~DebounceController() {
    runner_->close_and_wait();
}

double DebounceController::elapsed_since_locked(const std::optional<double>& timestamp) const {
    return timestamp ? clock_() - *timestamp : 0.0;
}

double DebounceController::total_elapsed_seconds() const {
    std::lock_guard lock(lock_);
    return elapsed_since_locked(first_debounced_timestamp_);
}

double DebounceController::elapsed_since_last_debounce_seconds() const {
    std::lock_guard lock(lock_);
    return elapsed_since_locked(latest_debounced_timestamp_);
}

bool DebounceController::is_pending_locked() const {
    return timer_ != nullptr && timer_->is_pending();
}

bool DebounceController::is_pending() const {
    std::lock_guard lock(lock_);
    return is_pending_locked();
}

bool DebounceController::is_max_debounce_exceeded() const {
    std::lock_guard lock(lock_);
    return elapsed_since_locked(first_debounced_timestamp_) > max_debounce_seconds_.count();
}

void DebounceController::clear_timer_locked() {
    if (!timer_) return;
    threading_context_->unregister_timer(*timer_);
    timer_->cancel();
    timer_.reset();
}

void DebounceController::bounce_locked() {
    ++bounces_;
    clear_timer_locked();
    auto timer = std::make_shared<OneShotTimer>(name_, debounce_seconds_, callback_, runner_);
    if (!threading_context_->register_and_start_timer(timer)) {
        log::trace("{}: not starting a timer, the session is stopping", name_);
        return;
    }
    timer_ = std::move(timer);
}

void DebounceController::restart() {
    std::lock_guard lock(lock_);
    const double now = clock_();
    first_debounced_timestamp_ = now;
    latest_debounced_timestamp_ = now;
    bounce_locked();
}

void DebounceController::start_or_bounce() {
    const double now = clock_();
    if (!is_pending()) {
        restart();
        return;
    }
    std::lock_guard lock(lock_);
    if (!first_debounced_timestamp_) {
        first_debounced_timestamp_ = now;
    } else if (elapsed_since_locked(first_debounced_timestamp_) > max_debounce_seconds_.count()) {
        log::trace("{}: max debounce of {}s exceeded after {:.3f}s, keeping the timer", name_,
                   max_debounce_seconds_.count(), elapsed_since_locked(first_debounced_timestamp_));
        return;
    }
    latest_debounced_timestamp_ = now;
    bounce_locked();
}

void DebounceController::clear() {
    std::lock_guard lock(lock_);
    first_debounced_timestamp_.reset();
    latest_debounced_timestamp_.reset();
    bounces_ = 0;
    clear_timer_locked();
}

std::string DebounceController::describe() const {
    std::lock_guard lock(lock_);
    const char* state =
        timer_ == nullptr ? "clear" : (timer_->is_pending() ? "pending" : "externally_cancelled");
    return fmt::format(
        "DebounceController(name={}, state={}, total_elapsed_seconds={:.4f}s, "
        "elapsed_since_last_debounce_seconds={:.4f}s, bounces={})",
        name_, state, elapsed_since_locked(first_debounced_timestamp_),
        elapsed_since_locked(latest_debounced_timestamp_), bounces_);
}

}  // namespace drovanel
