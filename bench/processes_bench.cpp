// Spawn-to-exit cost of the process runners against a bare posix_spawn + waitpid, and how fast a
// stop event reaches a running command.

#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/processes/running_process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace drovanel {

namespace processes_bench_detail {

void BarePosixSpawnTrue(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BarePosixSpawnTrue)->Unit(benchmark::kMicrosecond);

void RunBlockingTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto finished = run_blocking({"/bin/true"});
        benchmark::DoNotOptimize(finished.returncode);
    }
}
BENCHMARK(RunBlockingTrue)->Unit(benchmark::kMicrosecond);

// From setting the stop event of a running `sleep` to the runner having reaped it after SIGTERM.
void StopEventToExit(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        auto stop = std::make_shared<Event>();
        auto process = run_background({"sleep", "10"}, {.shutdown_event = stop});
        // Let the runner settle in its loop; vary the moment within its 10 ms pass.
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

}  // namespace processes_bench_detail

}  // namespace drovanel
