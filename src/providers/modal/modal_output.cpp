#include "providers/modal/modal_output.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/utils/files.hpp"

namespace drovanel {

namespace {

std::string_view strip_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(kBlanks);
    return text.substr(start, end - start + 1);
}

// "plimset-<local time>.log" in `folder`; a run that started in the same second gets "-1", "-2"...
// after the time, since an existing file is never opened again.
std::shared_ptr<PrivateLogFile> open_default_log_file(const std::filesystem::path& folder,
                                                      std::filesystem::path& path) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    const auto stem = fmt::format("plimset-{:%Y-%m-%d_%H-%M-%S}", local);
    constexpr int kAttempts = 100;
    for (int attempt = 0;; ++attempt) {
        path = folder / (attempt == 0 ? stem + ".log" : fmt::format("{}-{}.log", stem, attempt));
        try {
            return std::make_shared<PrivateLogFile>(path);
        } catch (const FileSystemError& e) {
            if (e.code() != std::errc::file_exists || attempt + 1 == kAttempts) throw;
        }
    }
}

// Makes the missing folders of `folder` with mode 0700.
void make_private_folders(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::is_directory(folder)) return;
    make_private_folders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileSystemError(fmt::format("Cannot create the log folder {}", folder.string()),
                              std::error_code(errno, std::generic_category()), folder);
    }
}

}  // namespace

bool OutputDeduplicator::accept(std::string_view text) {
    const auto stripped = strip_blanks(text);
    if (stripped == previous_) return false;
    previous_ = std::string(stripped);
    return !stripped.empty();
}

void DedupeStringIO::write(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (deduplicator_.accept(text)) buffer_.append(text);
}

std::string DedupeStringIO::value() const {
    const std::lock_guard lock(mutex_);
    return buffer_;
}

void ModalLogInterface::write(std::string_view text) {
    log::FieldList fields;
    {
        const std::lock_guard lock(mutex_);
        if (!deduplicator_.accept(text)) return;
        fields = {{"source", "modal"},
                  {"app_id", app_id_ ? log::Value(*app_id_) : log::Value(nullptr)},
                  {"app_name", app_name_ ? log::Value(*app_name_) : log::Value(nullptr)}};
    }
    const log::BindContext bound(std::move(fields));
    log::debug(log::Message(strip_blanks(text)));
}

void ModalLogInterface::set_app(std::string app_id, std::string app_name) {
    const std::lock_guard lock(mutex_);
    app_id_ = std::move(app_id);
    app_name_ = std::move(app_name);
}

PrivateLogFile::PrivateLogFile(const std::filesystem::path& path) : path_(path) {
    make_private_folders(path.parent_path());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw FileSystemError(
            fmt::format("Cannot create the log file {}: {}", path.string(), std::strerror(errno)),
            std::error_code(errno, std::generic_category()), path);
    }
}

PrivateLogFile::~PrivateLogFile() {
    close();
}

void PrivateLogFile::write(std::string_view text) {
    const std::lock_guard lock(mutex_);
    while (fd_ >= 0 && !text.empty()) {
        const auto written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError(fmt::format("Cannot write the log file {}", path_.string()),
                                  std::error_code(errno, std::generic_category()), path_);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PrivateLogFile::close() {
    const std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

MultiWriter::MultiWriter(std::vector<std::shared_ptr<OutputWriter>> writers) : writers_(std::move(writers)) {}

void MultiWriter::write(std::string_view text) {
    for (const auto& writer : writers_) {
        writer->write(text);
        writer->flush();
    }
}

void MultiWriter::flush() {
    for (const auto& writer : writers_) writer->flush();
}

void MultiWriter::close() {
    for (const auto& writer : writers_) writer->close();
}

LessInsaneOutputManager::LessInsaneOutputManager(std::shared_ptr<OutputWriter> stdout_writer,
                                                 std::string status_spinner_text)
    : stdout_writer_(std::move(stdout_writer)), status_spinner_text_(std::move(status_spinner_text)) {}

void LessInsaneOutputManager::print_log(std::string_view text) {
    stdout_writer_->write(text);
}

void LessInsaneOutputManager::on_app_page_url(const std::string& url) {
    {
        const std::lock_guard lock(mutex_);
        app_page_url_ = url;
    }
    log::info("View app at {}", url);
}

void LessInsaneOutputManager::on_task_state(const std::string& /*task_id*/, const std::string& /*state*/) {}

std::optional<std::string> LessInsaneOutputManager::app_page_url() const {
    const std::lock_guard lock(mutex_);
    return app_page_url_;
}

namespace modal_output_detail {

PlimsetOutput open_plimset_output(const PlimsetOutputOptions& options,
                                  std::shared_ptr<MultiWriter>& writers) {
    PlimsetOutput output;
    output.buffer = std::make_shared<DedupeStringIO>();
    std::vector<std::shared_ptr<OutputWriter>> all{output.buffer};
    if (options.log_to_terminal) {
        output.terminal = std::make_shared<ModalLogInterface>();
        all.push_back(output.terminal);
    }
    std::optional<std::filesystem::path> log_file_path;
    if (options.log_to_file) {
        if (options.log_file_path) {
            log_file_path = *options.log_file_path;
            all.push_back(std::make_shared<PrivateLogFile>(*log_file_path));
        } else if (options.log_folder) {
            log_file_path.emplace();
            all.push_back(open_default_log_file(*options.log_folder, *log_file_path));
        } else {
            throw ValueError("Logging Modal output to a file needs a log file path or a log folder");
        }
    }
    if (options.log_to_file && options.log_to_terminal) {
        log::info("Enabling plimset output. Logging to `{}` and terminal", log_file_path->string());
    } else if (options.log_to_file) {
        log::info("Enabling plimset output. Logging to `{}`", log_file_path->string());
    } else if (options.log_to_terminal) {
        log::info("Enabling plimset output. Logging to terminal only");
    }
    writers = std::make_shared<MultiWriter>(std::move(all));
    output.output_manager = std::make_shared<LessInsaneOutputManager>(writers, "Running sandboxes...");
    return output;
}

void stop_app_quietly(ModalBackend& backend, const std::string& app_id) noexcept {
    try {
        backend.stop_app(app_id);
    } catch (...) {
        log_exception(std::current_exception(), "Failed to stop Modal app {}", app_id);
    }
}

}  // namespace modal_output_detail

}  // namespace drovanel
