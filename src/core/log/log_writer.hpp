#pragma once

// The file sink of the server: every record as one JSON-lines line (jsonl_record.hpp) in the server
// log, and the same bytes in the task's own log when the record carries a `task_id`.
//
//   auto writer = std::make_shared<LogWriter>("/logs/server/logs.jsonl", RotationOptions{});
//   log::add_sink(writer, log::kTrace.no);
//   // -> /logs/server/logs.jsonl (rotated), /logs/tasks/<task id>.json (appended, never rotated)

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ids/object_ids.hpp"
#include "core/log/log.hpp"
#include "core/log/rotating_file.hpp"
#include "core/utils/unique_fd.hpp"

namespace drovanel::log {

inline constexpr std::size_t kMaxOpenTaskLogFiles = 200;

// The per-task log files in one folder, kept open for the most recently used tasks.
class TaskLogFiles {
  public:
    // At least one file stays open: the one just written.
    explicit TaskLogFiles(std::filesystem::path folder, std::size_t max_open_files = kMaxOpenTaskLogFiles);
    TaskLogFiles(const TaskLogFiles&) = delete;
    TaskLogFiles& operator=(const TaskLogFiles&) = delete;

    // Appends to "<folder>/<task id>.json", opening it (and creating the folder) when it is not open;
    // the least recently used file is closed beyond the limit. A text that is not a TaskID throws
    // the id's parse error and touches no file.
    void write(std::string_view task_id, std::string_view data);

    std::size_t open_file_count() const { return files_.size(); }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    struct OpenFile {
        std::string task_id;  // as the record gave it
        UniqueFd fd;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::filesystem::path folder_;
    std::size_t max_open_files_;
    std::list<OpenFile> files_;  // most recently used first
    std::unordered_map<std::string, std::list<OpenFile>::iterator, TextHash, std::equal_to<>> by_task_id_;
};

// "<tasks folder>/<task id>.json".
std::filesystem::path task_log_file_path(const std::filesystem::path& tasks_folder, const TaskID& task_id);

class LogWriter final : public Sink {
  public:
    // The task logs go to the "tasks" folder beside the server log's folder.
    LogWriter(std::filesystem::path log_file_path, std::optional<RotationOptions> rotation,
              std::unique_ptr<BackgroundJobs> jobs = nullptr);

    void write(const Record& record) override;

    const std::filesystem::path& log_file_path() const { return server_file_.path(); }
    std::size_t open_task_file_count() const { return task_files_.open_file_count(); }

  private:
    RotatingFile server_file_;
    TaskLogFiles task_files_;
    std::string line_;  // kept between records for its capacity
};

}  // namespace drovanel::log
