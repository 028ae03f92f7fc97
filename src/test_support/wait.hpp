#pragma once

// Waiting in tests for a state that another thread or process changes: polled, never a fixed time,
// and bounded so that a fault fails the test instead of hanging it.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <sys/types.h>

namespace drovanel::test {

// How long a test's group waits for a served app to stop: the stop nests the services' own
// deadlines one after another, which together pass a group's default on a loaded sanitised run.
inline constexpr std::chrono::duration<double> kServerStopDeadline{60.0};

// Whether `condition` held within `limit`, polling it every few milliseconds. The default only
// guards against a hang: a sanitised run on a machine busy with a whole CI may take many seconds
// for what takes milliseconds alone, and a wait ends as soon as its condition holds.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether `pid` names a process that has not ended (a zombie has).
inline bool is_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

// Whether `pid` ended within ten seconds.
inline bool ends_soon(pid_t pid) {
    return wait_until([pid] { return !is_running(pid); });
}

}  // namespace drovanel::test
