// Records per second through the JSON-lines file sink: formatting alone, the server log, and the
// server log plus a task's own log. BM_BareWrite is the floor: write(2) of a line of the same size,
// already formatted, to a file opened the same way; BM_LogToServerFile/BM_BareWrite is what the
// logger costs. The machine is shared, so compare them interleaved, for example
//   log_sink_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/ids/object_ids.hpp"
#include "core/log/jsonl_record.hpp"
#include "core/log/log.hpp"
#include "core/log/log_writer.hpp"
#include "core/utils/files.hpp"

namespace drovanel::log_sink_bench {

// A folder of its own per run, named so that a killed run's leftovers say where they come from.
class BenchFolder : public TemporaryFolder {
  public:
    BenchFolder() : TemporaryFolder(std::filesystem::temp_directory_path(), "drovanel-bench-") {}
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

void BM_BareWrite(benchmark::State& state) {
    BenchFolder folder;
    log::Record record;
    record.level = log::kInfo;
    record.message = "Served request 1000000 in 1.52 ms";
    record.location = {__FILE__, __func__, __LINE__};
    record.time = std::chrono::system_clock::now();
    record.extra = {{"request_id", RequestID().str()}, {"route", "/api/v1/projects/prj_01/tasks"}};
    const std::string line = log::format_jsonl_record(record);
    const auto path = folder.path() / "logs.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("short write");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_BareWrite);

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
