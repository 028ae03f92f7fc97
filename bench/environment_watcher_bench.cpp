// The pairing session's watcher inside the agent's container, on the real engine
// (scripts/docker-engine.sh start, then its `env` lines), beside a bare inotifywait over docker exec.
//
// - BM_SessionWatcherThousandEdits: 1,000 files created in the container by one script, from the
//   script's start until the last of their synthetic events reached the host's sink.
// - BM_BareInotifywaitThousandEdits: the same edits until a bare `docker exec inotifywait` printed
//   the last of their paths.
//
// Wall time, each iteration in a fresh folder. Compare medians, e.g.
//   build/release/bench/environment_watcher_bench --benchmark_repetitions=5

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/processes/running_process.hpp"
#include "docker_bench.hpp"
#include "services/local_sync/environment_watcher.hpp"
#include "test_support/docker_test_environment.hpp"

namespace drovanel {
namespace environment_watcher_bench_detail {

using Clock = std::chrono::steady_clock;
constexpr int kEdits = 1000;

// One container for the program, removed by main once the benchmarks have run.
std::optional<test::TestDockerEnvironment> shared;

test::TestDockerEnvironment& environment() {
    if (!shared) shared.emplace(ServerPortByName{}, true);
    return *shared;
}

// Counts arrivals and wakes the waiter at the last.
class Arrivals {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        if (++count_ == kEdits) arrived_.notify_all();
    }
    void wait_for_all() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return count_ >= kEdits; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;
};

std::string edits_in(const std::string& folder) {
    return "for i in $(seq " + std::to_string(kEdits) + "); do : > " + folder + "/$i; done";
}

// Times the edits in a fresh folder until `arrivals` saw them all; `start_watching(folder)` returns
// once the watcher is ready.
template <class Start, class Stop>
void time_edits(benchmark::State& state, Start start_watching, Stop stop_watching) {
    int iteration = 0;
    for (auto _ : state) {
        const std::string folder = "/code/bench-" + std::to_string(++iteration);
        environment().run_script("rm -rf /code/bench-*; mkdir -p " + folder, true);
        Arrivals arrivals;
        start_watching(folder, arrivals);
        const auto started = Clock::now();
        environment().run_script(edits_in(folder), true);
        arrivals.wait_for_all();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        stop_watching();
    }
}

void BM_SessionWatcherThousandEdits(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    std::shared_ptr<Event> stop;
    std::thread pipe;
    time_edits(
        state,
        [&](const std::string& folder, Arrivals& arrivals) {
            stop = std::make_shared<Event>();
            auto ready = std::make_shared<Event>();
            pipe = std::thread([&, folder, ready] {
                pipe_synthetic_events_from_environment_file_watcher_into_sink(
                    *environment(), stop, [&](const FileSystemEvent&) { arrivals.add(); }, {folder}, ready);
            });
            ready->wait();
        },
        [&] {
            stop->set();
            pipe.join();
        });
}
BENCHMARK(BM_SessionWatcherThousandEdits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_BareInotifywaitThousandEdits(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    std::shared_ptr<RunningProcess> watcher;
    std::thread reader;
    time_edits(
        state,
        [&](const std::string& folder, Arrivals& arrivals) {
            watcher = run_background({"docker", "exec", environment().container_id(),
                                      "/telvo/nix_bin/inotifywait", "-m", "-r", "-e",
                                      "modify,create,delete,move,attrib", "--format", "%w%f", folder});
            auto ready = std::make_shared<Event>();
            reader = std::thread([&, ready] {
                auto output = watcher->stream_stdout_and_stderr();
                while (const auto line = output.next()) {
                    if (line->is_stdout) {
                        arrivals.add();
                    } else if (line->line.starts_with("Watches established.")) {
                        ready->set();
                    }
                }
                ready->set();
            });
            ready->wait();
        },
        [&] {
            // The docker client's end leaves the watcher running in the container.
            environment().run_script(
                "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = inotifywait ] && kill "
                "${p#/proc/}; done",
                true, false);
            watcher->terminate();
            reader.join();
        });
}
BENCHMARK(BM_BareInotifywaitThousandEdits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace environment_watcher_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::environment_watcher_bench_detail::shared.reset();
    return 0;
}
