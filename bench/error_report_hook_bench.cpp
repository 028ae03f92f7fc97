// The server's extra-info hook, which must finish inside the report sink's 1-second watchdog, on a
// log folder holding 100 files of each kind (the lists are capped at 10, but every file is looked
// at) and a database. Floors: BM_BareListing lists the folders and reads each file's time, the least
// any newest-files choice must do; BM_DefaultHook is the reporting client's own hook, which only
// formats the traceback. BM_ServerHook/BM_BareListing is what keys, addresses and facts add.
// Nothing is uploaded: the hook only returns the upload actions. BM_ProcessScan is the scan the first
// report adds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "config/user_config_file.hpp"
#include "core/log/log.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "startup/error_reporting_setup.hpp"
#include "startup/machine_facts.hpp"

namespace drovanel::error_report_hook_bench {

namespace fs = std::filesystem;

class HookFixture {
  public:
    HookFixture() {
        std::string pattern = (fs::temp_directory_path() / "drovanel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = pattern;
        log::remove_sink(log::kDefaultConsoleSinkId);
        for (int index = 0; index < 100; ++index) {
            const std::string number = std::to_string(index);
            write(folder_ / "logs" / "server" / ("live" + number + ".jsonl"));
            write(folder_ / "logs" / "server" / ("old" + number + ".jsonl.gz"));
            write(folder_ / "logs" / "electron" / ("shell" + number + ".log"));
        }
        write(folder_ / "database.db");
        // A port nothing listens on: uploads are never started here anyway.
        reporting::setup_s3_uploads(
            {.staging_uploads_bucket = "bench", .endpoint_url = "http://127.0.0.1:9"});
        UserConfig config = get_default_user_config_instance();
        config.is_error_reporting_enabled = true;
        config.is_llm_logs_enabled = true;
        set_user_config_instance(config);
        setup_sentry(
            {.sentry_dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1", .version = "1.0.0"},
            folder_ / "logs", folder_ / "database.db");
        try {
            throw Error("a failure to report");
        } catch (...) {
            exception_ = describe_exception(std::current_exception());
        }
    }
    ~HookFixture() {
        reporting::reset_sentry_for_testing();
        reporting::reset_s3_uploads_for_testing();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    HookFixture(const HookFixture&) = delete;
    HookFixture& operator=(const HookFixture&) = delete;

    reporting::Hint hint() const { return {.exc_info = exception_}; }
    fs::path logs() const { return folder_ / "logs"; }

  private:
    static void write(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "{\"message\": \"a line\"}\n";
    }

    fs::path folder_;
    ExceptionInfo exception_;
};

HookFixture& fixture() {
    static HookFixture instance;
    return instance;
}

// The floor of any hook that picks the newest files: list the three folders and read each
// file's modification time.
void BM_BareListing(benchmark::State& state) {
    const fs::path logs = fixture().logs();
    for (auto _ : state) {
        std::size_t count = 0;
        for (const auto& folder : {logs / "server", logs / "electron"}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                benchmark::DoNotOptimize(entry.last_write_time());
                ++count;
            }
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_BareListing)->Unit(benchmark::kMicrosecond);

void BM_DefaultHook(benchmark::State& state) {
    auto& hook = fixture();
    for (auto _ : state) {
        auto extra = reporting::default_add_extra_info_hook(reporting::make_event(), hook.hint());
        benchmark::DoNotOptimize(extra);
    }
}
BENCHMARK(BM_DefaultHook)->Unit(benchmark::kMicrosecond);

void BM_ServerHook(benchmark::State& state) {
    auto& hook = fixture();
    for (auto _ : state) {
        auto extra = add_extra_info_hook(reporting::make_event(), hook.hint());
        benchmark::DoNotOptimize(extra);
    }
}
BENCHMARK(BM_ServerHook)->Unit(benchmark::kMicrosecond);

// What the first report of a process pays once more: the container-runtime scan of /proc.
void BM_ProcessScan(benchmark::State& state) {
    for (auto _ : state) {
        auto runtime = detect_container_runtime(list_processes());
        benchmark::DoNotOptimize(runtime);
    }
}
BENCHMARK(BM_ProcessScan)->Unit(benchmark::kMicrosecond);

}  // namespace drovanel::error_report_hook_bench
