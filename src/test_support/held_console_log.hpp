#pragma once

// The console log of a test program, one test at a time: each test's console records are held and
// written, formatted only then, when the test failed. A passing test pays for no text it never
// shows (above all the stacks of logged exceptions, whose first resolution reads the whole program's
// debug information); a failing one still shows its whole log.
//
// The test programs' main installs it (test_main.cpp). DROVANEL_TEST_LOG=all writes every record as
// it comes instead, as when chasing a test that hangs until it is killed.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace drovanel::test {

class HeldConsoleSink : public log::Sink {
  public:
    static constexpr std::size_t kMaxHeldRecords = 50'000;

    // Writes to `stream` as the console sink does. `process_id` is the process whose records are
    // held: a forked child (a death test's) writes its own as they come.
    HeldConsoleSink(std::FILE* stream, std::int64_t process_id, std::size_t max_held = kMaxHeldRecords);

    void write(const log::Record& record) override;

    // From now until `end_test`, records are held for the test of that name.
    void start_test(std::string name);
    // Writes the held records under a heading when the test failed, drops them otherwise. Records
    // that come later (a test's leftover threads) are held for the next test.
    void end_test(bool is_failed);
    // Records are written as they come from now on; what is held is dropped.
    void stop_holding();
    // Writes what is held, saying why (the process ends within a test). Waits for no lock: on a
    // crash the lock may be held by the crashed thread, and nothing is written then.
    void write_held_now(std::string_view why) noexcept;

  private:
    void write_held_locked(std::string_view heading);

    std::FILE* stream_;
    log::ConsoleSink console_;
    std::int64_t process_id_;
    std::size_t max_held_;
    // Not recursive: a crash inside `write` must find it taken (the console writes log nothing).
    std::mutex mutex_;
    bool is_holding_ = false;
    std::string test_name_;
    std::deque<log::Record> held_;
    std::size_t dropped_ = 0;
};

// Puts a HeldConsoleSink in the default console's place and has each test drive it; writes what is
// held when the process ends inside a test (exit, a fatal signal, a sanitizer's report). Does nothing
// under DROVANEL_TEST_LOG=all or in a death test's child process.
void hold_console_log_per_test();

}  // namespace drovanel::test
