// Spawn-to-exit cost of the process runners against a bare posix_spawn that does what a runner
// must do too (two output pipes, a pidfd, poll until the end, reap), and how fast a stop event reaches
// a running command against the bare kill-and-reap of the same command. Wall time throughout: the
// runners sleep, so CPU time would hide what a caller waits. Last, the peak memory of streaming 200 MiB
// of output in lines to a callback, against a bare loop that reads the pipe and drops each line.
// Build with the release preset; on a busy machine compare medians of repetitions, e.g.
//   build/release/bench/processes_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/processes/running_process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace drovanel {

namespace processes_bench_detail {

// Launches `argv` with stdin from /dev/null, stdout and stderr on pipes, and a pidfd; or -1.
pid_t spawn_with_pipes(char* const argv[], int& out, int& err, int& pidfd) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out = out_pipe[0];
    err = err_pipe[0];
    if (error != 0) {
        ::close(out);
        ::close(err);
        return -1;
    }
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return pid;
}

// Reads both pipes to their end while waiting on the pidfd, then reaps.
int wait_with_pipes(pid_t pid, int out, int err, int pidfd) {
    char buffer[4096];
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        ::poll(fds, 3, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0 && ::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pidfd);
    return status;
}

void BarePosixSpawnTrue(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        int out = -1;
        int err = -1;
        int pidfd = -1;
        pid_t pid = spawn_with_pipes(argv, out, err, pidfd);
        if (pid < 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        benchmark::DoNotOptimize(wait_with_pipes(pid, out, err, pidfd));
    }
}
BENCHMARK(BarePosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

void RunBlockingTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto finished = run_blocking({"/bin/true"});
        benchmark::DoNotOptimize(finished.returncode);
    }
}
BENCHMARK(RunBlockingTrue)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

// The floor for a stop: SIGTERM to a running `sleep` and its reaping, nothing else.
void BareKillAndReap(benchmark::State& state) {
    char program[] = "/bin/sleep";
    char seconds[] = "10";
    char* argv[] = {program, seconds, nullptr};
    for (auto _ : state) {
        int out = -1;
        int err = -1;
        int pidfd = -1;
        pid_t pid = spawn_with_pipes(argv, out, err, pidfd);
        if (pid < 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto start = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
        wait_with_pipes(pid, out, err, pidfd);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BareKillAndReap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// From setting the stop event of a running `sleep` to the runner having reaped it after SIGTERM.
void StopEventToExit(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        auto stop = std::make_shared<Event>();
        auto process = run_background({"/bin/sleep", "10"}, {.shutdown_event = stop});
        // Let the runner settle; vary the moment within what was its 10 ms pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(20) +
                                    std::chrono::microseconds(1300 * (round++ % 8)));
        auto start = std::chrono::steady_clock::now();
        stop->set();
        process->wait();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(StopEventToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The streamed outputs, by the benchmark's argument: 200 MiB of 1,000-character lines, and 1 GiB
// without a line end.
constexpr std::array<const char*, 2> kStreamedOutputs = {
    "yes \"$(head -c 999 /dev/zero | tr '\\0' x)\" | head -c 209715200",
    "head -c 1073741824 /dev/zero | tr '\\0' x"};
constexpr std::array<const char*, 2> kStreamedOutputNames = {"200 MiB of lines", "1 GiB without a line end"};

// A memory figure of this process from /proc/self/status ("VmHWM:", the peak resident memory since
// the last reset, or "VmRSS:"), in bytes.
long status_bytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size())) * 1024;
    }
    return 0;
}
long peak_resident_bytes() {
    return status_bytes("VmHWM:");
}
long resident_bytes() {
    return status_bytes("VmRSS:");
}
// Resets the peak (Linux: "5" to clear_refs).
void reset_peak_resident_bytes() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Reads the pipe to its end, cutting lines and handing each to nothing.
void BareStreamLines(benchmark::State& state) {
    char program[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string script = kStreamedOutputs.at(state.range(0));
    char* argv[] = {program, dash_c, script.data(), nullptr};
    long growth = 0;
    for (auto _ : state) {
        reset_peak_resident_bytes();
        const long before = resident_bytes();
        int out = -1;
        int err = -1;
        int pidfd = -1;
        pid_t pid = spawn_with_pipes(argv, out, err, pidfd);
        if (pid < 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        std::string buffer(1 << 20, '\0');
        std::string line;
        std::size_t lines = 0;
        ssize_t count = 0;
        while ((count = ::read(out, buffer.data(), buffer.size())) > 0) {
            std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
            for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
                line.append(chunk.substr(0, end + 1));
                benchmark::DoNotOptimize(line.data());
                line.clear();
                ++lines;
                chunk.remove_prefix(end + 1);
            }
            // As much of a line as the runner keeps at most.
            line.append(chunk.substr(0, kMaxOutputLineBytes - std::min(line.size(), kMaxOutputLineBytes)));
        }
        ::close(out);
        while (::read(err, buffer.data(), buffer.size()) > 0) {
        }
        ::close(err);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pidfd);
        benchmark::DoNotOptimize(lines);
        growth = std::max(growth, peak_resident_bytes() - before);
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
    state.SetLabel(kStreamedOutputNames.at(state.range(0)));
}
BENCHMARK(BareStreamLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1);

void RunStreamingLines(benchmark::State& state) {
    long growth = 0;
    for (auto _ : state) {
        reset_peak_resident_bytes();
        const long before = resident_bytes();
        std::size_t lines = 0;
        run_streaming({"/bin/sh", "-c", kStreamedOutputs.at(state.range(0))},
                      [&](const std::string& line, bool) {
                          benchmark::DoNotOptimize(line.data());
                          ++lines;
                      });
        benchmark::DoNotOptimize(lines);
        growth = std::max(growth, peak_resident_bytes() - before);
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
    state.SetLabel(kStreamedOutputNames.at(state.range(0)));
}
BENCHMARK(RunStreamingLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1);

}  // namespace processes_bench_detail

}  // namespace drovanel
