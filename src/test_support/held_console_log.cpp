#include "test_support/held_console_log.hpp"

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

// The sanitizers' hook for their last words; absent from a build without them.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace drovanel::test {

HeldConsoleSink::HeldConsoleSink(std::FILE* stream, std::int64_t process_id, std::size_t max_held)
    : stream_(stream), console_(stream), process_id_(process_id), max_held_(max_held) {}

void HeldConsoleSink::write(const log::Record& record) {
    const std::lock_guard lock(mutex_);
    if (!is_holding_ || record.process_id != process_id_) {
        console_.write(record);
        return;
    }
    if (held_.size() >= max_held_) {
        held_.pop_front();
        ++dropped_;
    }
    held_.push_back(record);
}

void HeldConsoleSink::start_test(std::string name) {
    const std::lock_guard lock(mutex_);
    is_holding_ = true;
    test_name_ = std::move(name);
}

void HeldConsoleSink::end_test(bool is_failed) {
    const std::lock_guard lock(mutex_);
    if (is_failed && !held_.empty()) {
        write_held_locked(fmt::format("Log of the failed test {}", test_name_));
    } else {
        held_.clear();
        dropped_ = 0;
    }
}

void HeldConsoleSink::stop_holding() {
    const std::lock_guard lock(mutex_);
    is_holding_ = false;
    held_.clear();
    dropped_ = 0;
}

void HeldConsoleSink::write_held_now(std::string_view why) noexcept {
    try {
        if (::getpid() != process_id_) return;  // a forked child: the test's log is its parent's to write
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || held_.empty()) return;
        write_held_locked(fmt::format("Log of the test {} ({})", test_name_, why));
        is_holding_ = false;  // whatever comes after is written as it comes
    } catch (...) {
    }
}

void HeldConsoleSink::write_held_locked(std::string_view heading) {
    std::string line = fmt::format("--- {}: {} records", heading, held_.size() + dropped_);
    if (dropped_ > 0) line += fmt::format(", the first {} dropped", dropped_);
    line += " ---\n";
    std::fputs(line.c_str(), stream_);
    for (const auto& record : held_) console_.write(record);
    std::fflush(stream_);
    held_.clear();
    dropped_ = 0;
}

namespace {

HeldConsoleSink* g_sink = nullptr;  // never destroyed: the process's last moments write through it

class HeldLogListener : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo& test) override {
        g_sink->start_test(fmt::format("{}.{}", test.test_suite_name(), test.name()));
    }
    void OnTestEnd(const ::testing::TestInfo& test) override { g_sink->end_test(test.result()->Failed()); }
    void OnTestProgramEnd(const ::testing::UnitTest& /*unit_test*/) override { g_sink->stop_holding(); }
};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(kFatalSignals)];

// Best effort, as the process ends: the failure may have left the allocator or a lock unusable, so
// an alarm ends a write that hangs.
void write_held_before_dying(std::string_view why) {
    ::alarm(5);
    g_sink->write_held_now(why);
    ::alarm(0);
}

// The previous action then takes the signal: a fault repeats on return, a signal that was sent is
// sent again.
void on_fatal_signal(int signal_number, siginfo_t* info, void* /*context*/) {
    write_held_before_dying(signal_number == SIGSEGV   ? "the process got SIGSEGV"
                            : signal_number == SIGABRT ? "the process got SIGABRT"
                                                       : "the process got a fatal signal");
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
    }
    if (info == nullptr || info->si_code <= 0) std::raise(signal_number);
}

}  // namespace

void hold_console_log_per_test() {
    if (const char* choice = std::getenv("DROVANEL_TEST_LOG"); choice && std::string_view(choice) == "all")
        return;
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    if (g_sink != nullptr) return;

    g_sink = new HeldConsoleSink(stderr, ::getpid());
    if (!log::replace_sink(log::kDefaultConsoleSinkId,
                           std::shared_ptr<HeldConsoleSink>(g_sink, [](auto*) {}))) {
        delete g_sink;
        g_sink = nullptr;
        return;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new HeldLogListener());

    std::atexit([] { g_sink->write_held_now("the process exits"); });
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback([] { write_held_before_dying("a sanitizer ends the process"); });
    }
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
}

}  // namespace drovanel::test
