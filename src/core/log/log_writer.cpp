#include "core/log/log_writer.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/errors/errors.hpp"
#include "core/log/jsonl_record.hpp"

namespace drovanel::log {

TaskLogFiles::TaskLogFiles(std::filesystem::path folder, std::size_t max_open_files)
    : folder_(std::move(folder)), max_open_files_(std::max<std::size_t>(max_open_files, 1)) {}

void TaskLogFiles::write(std::string_view task_id, std::string_view data) {
    auto found = by_task_id_.find(task_id);
    if (found != by_task_id_.end()) {
        files_.splice(files_.begin(), files_, found->second);
    } else {
        // Only a well-formed task id may name a file: the text comes from whoever bound it.
        const TaskID parsed(task_id);
        std::filesystem::create_directories(folder_);
        const auto path = task_log_file_path(folder_, parsed);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!fd.is_open()) {
            throw Error(
                fmt::format("Cannot open {}: {}", path.string(), std::system_category().message(errno)));
        }
        files_.push_front({std::string(task_id), std::move(fd)});
        by_task_id_.emplace(files_.front().task_id, files_.begin());
        while (files_.size() > max_open_files_) {
            by_task_id_.erase(files_.back().task_id);
            files_.pop_back();
        }
    }
    const int fd = files_.front().fd.get();
    while (!data.empty()) {
        const auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw Error(fmt::format("Cannot write the log of task {}: {}", task_id,
                                    std::system_category().message(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::filesystem::path task_log_file_path(const std::filesystem::path& tasks_folder, const TaskID& task_id) {
    return tasks_folder / (task_id.str() + ".json");
}

LogWriter::LogWriter(std::filesystem::path log_file_path, std::optional<RotationOptions> rotation,
                     std::unique_ptr<BackgroundJobs> jobs)
    : server_file_(log_file_path, rotation, std::move(jobs)),
      task_files_(log_file_path.parent_path().parent_path() / "tasks") {}

void LogWriter::write(const Record& record) {
    // Taken out while in use: a record logged from inside this write gets a buffer of its own.
    std::string line = std::move(line_);
    line.clear();
    if (line.capacity() > 64 * 1024) line.shrink_to_fit();
    append_jsonl_record(line, record);
    server_file_.write(line);
    if (const auto* task_id = record.field("task_id");
        task_id != nullptr && !std::holds_alternative<std::nullptr_t>(*task_id)) {
        const auto* text = std::get_if<std::string>(task_id);
        const auto other = text ? std::string() : to_text(*task_id);
        const std::string_view id = text ? std::string_view(*text) : std::string_view(other);
        if (!id.empty()) task_files_.write(id, line);
    }
    line_ = std::move(line);
}

}  // namespace drovanel::log
