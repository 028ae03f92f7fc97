// A pairing session's way from a file write to its reconciler, beside a bare inotify read loop
// seeing the same writes.
//
// - BM_SchedulerLatency / BM_BareInotifyLatency: one write to an open file (one IN_MODIFY) until the
//   reconciler's handle_path_changes starts, against until a blocking read() returns its event.
//   The debounce is 0 s, so what remains is the cost of the observer and the scheduler.
// - BM_SchedulerTenThousandFiles / BM_BareTenThousandFiles: 10,000 files written into a fresh
//   folder until the reconciler was handed all of their paths, against until the bare loop read all
//   of their creations.
//
//   cmake --preset release -DDROVANEL_BENCHMARKS=ON && cmake --build build/release --target local_sync_bench
//   build/release/bench/local_sync_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/utils/files.hpp"
#include "services/local_sync/observer.hpp"
#include "services/local_sync/path_batch_scheduler.hpp"

namespace drovanel::local_sync_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;

void check(bool is_ok, const char* what) {
    if (!is_ok) throw std::system_error(errno, std::generic_category(), what);
}

void write_files(const fs::path& folder) {
    for (int index = 0; index < kFiles; ++index) {
        const int descriptor =
            ::open((folder / std::to_string(index)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        check(descriptor >= 0, "open");
        check(::write(descriptor, "x", 1) == 1, "write");
        ::close(descriptor);
    }
}

// Signals the start of each call and counts the distinct paths it was handed.
class BenchReconciler : public LocalSyncBatchReconciler {
  public:
    explicit BenchReconciler(fs::path folder)
        : LocalSyncBatchReconciler("files"), folder_(std::move(folder)) {}

    bool is_relevant_subpath(const fs::path& path) const override {
        return is_path_under_any(path, {folder_});
    }
    std::vector<fs::path> local_dirs_to_watch() const override { return {folder_}; }
    void handle_path_changes(const std::vector<fs::path>& relevant_paths, bool is_full_pass) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        started_at_ = now;
        ++calls_;
        for (const auto& path : relevant_paths) {
            if (path != folder_) seen_.insert(path);
        }
        // Events were lost: a reconciler looks at the whole tree.
        if (is_full_pass) {
            for (const auto& entry : fs::directory_iterator(folder_)) seen_.insert(entry.path());
        }
        changed_.notify_all();
    }

    // The start of the call after the `calls`-th.
    Clock::time_point wait_for_call_after(int calls) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_ > calls; });
        return started_at_;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void wait_for_paths(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return seen_.size() >= count; });
    }

  private:
    fs::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point started_at_;
    int calls_ = 0;
    std::set<fs::path> seen_;
};

// Counts the batches that ended.
class CountingCallbacks : public BatchLifecycleCallbacks {
  public:
    void on_new_batch_pending(const PathBatchByTag&) override {}
    void on_batch_complete(const PathBatchByTag&, const std::vector<LocalSyncNonPausingNoticeUnion>&,
                           LocalSyncPathBatchSchedulerStatus) override {
        ++completed;
    }
    void on_handling_paused(const std::vector<std::string>&,
                            const std::vector<LocalSyncNonPausingNoticeUnion>&,
                            const std::vector<LocalSyncNoticeOfPause>&) override {}

    std::atomic<int> completed = 0;
};

// An observer and a scheduler with one reconciler on a fresh folder, debounce 0 s.
class Session {
  public:
    Session() {
        log::remove_sink(log::kDefaultConsoleSinkId);
        group_.enter();
        scheduler_.emplace(observer_.threading_context(), group_, callbacks,
                           LocalSyncPathBatchScheduler::Reconcilers{reconciler}, nullptr, Seconds(0.0),
                           Seconds(0.0));
        register_batch_scheduler_with_observer(observer_, *scheduler_);
        observer_.start();
    }
    ~Session() {
        observer_.stop();
        scheduler_.reset();
        group_.shutdown();
        group_.exit();
    }
    const fs::path& folder() const { return folder_.path(); }

  private:
    TemporaryFolder folder_{fs::temp_directory_path(), "drovanel-bench-"};
    ConcurrencyGroup group_{"local_sync_bench"};
    SlightlySaferObserver observer_{group_, "local_sync_observer"};

  public:
    std::shared_ptr<BenchReconciler> reconciler = std::make_shared<BenchReconciler>(folder_.path());
    std::shared_ptr<CountingCallbacks> callbacks = std::make_shared<CountingCallbacks>();

  private:
    std::optional<LocalSyncPathBatchScheduler> scheduler_;
};

// A bare inotify instance on one folder.
class BareWatch {
  public:
    BareWatch(const fs::path& folder, std::uint32_t mask) : descriptor_(::inotify_init1(IN_CLOEXEC)) {
        check(descriptor_ >= 0, "inotify_init1");
        check(::inotify_add_watch(descriptor_, folder.c_str(), mask) >= 0, "inotify_add_watch");
    }
    ~BareWatch() { ::close(descriptor_); }
    // Blocks until events arrive; their count.
    int read_events() {
        alignas(inotify_event) std::array<char, 65536> buffer{};
        const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
        check(count > 0, "read");
        int events = 0;
        for (ssize_t offset = 0; offset < count; ++events) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return events;
    }

  private:
    int descriptor_;
};

void BM_SchedulerLatency(benchmark::State& state) {
    Session session;
    const int file = ::open((session.folder() / "file").c_str(), O_WRONLY | O_CREAT, 0644);
    check(file >= 0, "open");
    session.reconciler->wait_for_call_after(0);
    for (auto _ : state) {
        const int calls = session.reconciler->calls();
        const auto start = Clock::now();
        check(::pwrite(file, "x", 1, 0) == 1, "pwrite");
        const auto started = session.reconciler->wait_for_call_after(calls);
        state.SetIterationTime(std::chrono::duration<double>(started - start).count());
        // The next write starts a batch of its own.
        while (session.callbacks->completed < calls + 1) std::this_thread::yield();
    }
    ::close(file);
}
BENCHMARK(BM_SchedulerLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareInotifyLatency(benchmark::State& state) {
    TemporaryFolder folder(fs::temp_directory_path(), "drovanel-bench-");
    const int file = ::open((folder.path() / "file").c_str(), O_WRONLY | O_CREAT, 0644);
    check(file >= 0, "open");
    BareWatch watch(folder.path(), IN_MODIFY);
    for (auto _ : state) {
        const auto start = Clock::now();
        check(::pwrite(file, "x", 1, 0) == 1, "pwrite");
        watch.read_events();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ::close(file);
}
BENCHMARK(BM_BareInotifyLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SchedulerTenThousandFiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto session = std::make_unique<Session>();
        state.ResumeTiming();
        write_files(session->folder());
        session->reconciler->wait_for_paths(kFiles);
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SchedulerTenThousandFiles)->Unit(benchmark::kMillisecond);

void BM_BareTenThousandFiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TemporaryFolder>(fs::temp_directory_path(), "drovanel-bench-");
        // The same kinds the session's observer asks of the kernel.
        auto watch = std::make_unique<BareWatch>(
            folder->path(), IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVE | IN_ATTRIB | IN_DELETE_SELF);
        state.ResumeTiming();
        std::thread reader([&] {
            int creations = 0;
            // Each file gives IN_CREATE and IN_MODIFY.
            while (creations < 2 * kFiles) creations += watch->read_events();
        });
        write_files(folder->path());
        reader.join();
        state.PauseTiming();
        watch.reset();
        folder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareTenThousandFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drovanel::local_sync_bench
