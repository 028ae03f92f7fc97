// Records per second through the JSON-lines file sink: formatting alone, the server log, and the
// server log plus a task's own log.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/ids/object_ids.hpp"
#include "core/log/jsonl_record.hpp"
#include "core/log/log.hpp"
#include "core/log/log_writer.hpp"

namespace drovanel::log_sink_bench {

class BenchFolder {
  public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "drovanel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Only the file sink: no console output while measuring.
class FileSinkOnly {
  public:
    explicit FileSinkOnly(const std::filesystem::path& folder) {
        log::remove_sink(log::kDefaultConsoleSinkId);
        id_ = log::add_sink(
            std::make_shared<log::LogWriter>(folder / "server" / "logs.jsonl", log::RotationOptions{}),
            log::kTrace.no);
    }
    ~FileSinkOnly() { log::remove_sink(id_); }
    FileSinkOnly(const FileSinkOnly&) = delete;
    FileSinkOnly& operator=(const FileSinkOnly&) = delete;

  private:
    log::SinkId id_;
};

void BM_FormatJsonlRecord(benchmark::State& state) {
    log::Record record;
    record.level = log::kInfo;
    record.message = "Served GET /api/v1/projects/prj_01/tasks in 1.52 ms";
    record.location = {"/work/src/web/routes/tasks.cpp", "list_tasks", 120};
    record.time = std::chrono::system_clock::now();
    record.extra = {{"program", "drovanel"},
                    {"request_id", RequestID().str()},
                    {"route", "/api/v1/projects/prj_01/tasks"},
                    {"formatted_context", " [rqst_01]"},
                    {"full_location", std::string(60, ' ')}};
    for (auto _ : state) benchmark::DoNotOptimize(log::format_jsonl_record(record));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatJsonlRecord);

void BM_LogToServerFile(benchmark::State& state) {
    BenchFolder folder;
    FileSinkOnly sink(folder.path());
    log::BindContext bound{{"request_id", RequestID().str()}, {"route", "/api/v1/projects/prj_01/tasks"}};
    std::int64_t i = 0;
    for (auto _ : state) log::info("Served request {} in {:.2f} ms", ++i, 1.52);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToServerFile);

void BM_LogToServerAndTaskFile(benchmark::State& state) {
    BenchFolder folder;
    FileSinkOnly sink(folder.path());
    log::BindContext bound{{"task_id", TaskID().str()}, {"log_type", "command_log"}};
    std::int64_t i = 0;
    for (auto _ : state) log::detail("output line {} of the command", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToServerAndTaskFile);

}  // namespace drovanel::log_sink_bench
