#include "core/log/rotating_file.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "core/errors/errors.hpp"

namespace drovanel::rotating_file_detail {

[[noreturn]] void throw_errno(const std::string& what) {
    throw Error(fmt::format("{}: {}", what, std::system_category().message(errno)));
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        const auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno(fmt::format("Cannot write to {}", path.string()));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

// "2024-05-01_12-00-01_250000": local time, sorts in time order.
std::string time_stamp(std::int64_t micros) {
    const auto as_time_t = static_cast<std::time_t>(micros / 1'000'000);
    std::tm local{};
    localtime_r(&as_time_t, &local);
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_{:06}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros % 1'000'000);
}

void report(std::string_view what) {
    std::fprintf(stderr, "--- Log rotation: %.*s ---\n", static_cast<int>(what.size()), what.data());
}

// Between a .gz name and the random letters of its temporary file.
constexpr std::string_view kPartialMarker = ".tmp-";
constexpr std::size_t kStampSize = std::string_view("2024-05-01_12-00-01_250000").size();

std::filesystem::path compressed_path(const std::filesystem::path& rotated) {
    auto path = rotated;
    path += fmt::format(".{}", log::COMPRESSED_LOG_EXTENSION);
    return path;
}

bool is_time_stamp(std::string_view text) {
    constexpr std::string_view kShape = "0000-00-00_00-00-00_000000";  // 0: any digit
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool is_match = kShape[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
        if (!is_match) return false;
    }
    return true;
}

// The files beside a live file that its rotations made: "<stem>.<stamp><extension>" and what follows.
struct RotatedFiles {
    std::vector<std::filesystem::path> plain;
    std::vector<std::filesystem::path> compressed;
    std::vector<std::filesystem::path> partial;
};

RotatedFiles list_rotated_files(const std::filesystem::path& live_file) {
    const auto prefix = live_file.stem().string() + ".";
    const auto extension = live_file.extension().string();
    const auto compressed_extension = fmt::format("{}.{}", extension, log::COMPRESSED_LOG_EXTENSION);
    // ".tmp" alone as well: the name partial files had before they were locked.
    const auto partial_extension = compressed_extension + ".tmp";
    RotatedFiles files;
    auto folder = live_file.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (!name.starts_with(prefix) ||
            !is_time_stamp(std::string_view(name).substr(prefix.size(), kStampSize)))
            continue;
        const auto rest = std::string_view(name).substr(prefix.size() + kStampSize);
        if (rest == extension) {
            files.plain.push_back(entry->path());
        } else if (rest == compressed_extension) {
            files.compressed.push_back(entry->path());
        } else if (rest.starts_with(partial_extension)) {
            files.partial.push_back(entry->path());
        }
    }
    return files;
}

// Deletes a partial file unless it is released first.
class PartialFile {
  public:
    explicit PartialFile(const std::filesystem::path& target) {
        auto name = target.string() + std::string(kPartialMarker) + "XXXXXX";
        fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd_.is_open()) throw_errno(fmt::format("Cannot create a file beside {}", target.string()));
        path_ = name;
        // Held until the descriptor closes: a writer finishing another's rotations leaves it alone.
        ::flock(fd_.get(), LOCK_EX);
    }
    ~PartialFile() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // On disk, then under `target`'s name.
    void commit(const std::filesystem::path& target) {
        if (::fsync(fd_.get()) != 0) throw_errno(fmt::format("Cannot flush {}", path_.string()));
        std::filesystem::rename(path_, target);
        path_.clear();
    }

  private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

bool is_set(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace drovanel::rotating_file_detail

namespace drovanel::log {

struct OwnThreadJobs::State {
    std::mutex mutex;
    std::condition_variable has_work;
    std::condition_variable is_idle;
    std::deque<std::function<void()>> jobs;
    bool is_running_job = false;
    bool is_stopping = false;
    std::thread thread;

    void run() {
        lower_this_thread_priority();
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                has_work.wait(lock, [&] { return is_stopping || !jobs.empty(); });
                if (jobs.empty()) return;  // stopping and drained
                job = std::move(jobs.front());
                jobs.pop_front();
                is_running_job = true;
            }
            try {
                job();
            } catch (const std::exception& e) {
                rotating_file_detail::report(e.what());
            } catch (...) {
                rotating_file_detail::report("a background job failed");
            }
            {
                const std::lock_guard lock(mutex);
                is_running_job = false;
            }
            is_idle.notify_all();
        }
    }
};

OwnThreadJobs::OwnThreadJobs() : state_(std::make_unique<State>()) {}

OwnThreadJobs::~OwnThreadJobs() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->is_stopping = true;
    }
    state_->has_work.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

void OwnThreadJobs::post(std::function<void()> job) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (!state_->thread.joinable()) {
            state_->thread = std::thread([state = state_.get()] { state->run(); });
        }
    }
    state_->has_work.notify_one();
}

void OwnThreadJobs::wait_idle() {
    std::unique_lock lock(state_->mutex);
    state_->is_idle.wait(lock, [&] { return state_->jobs.empty() && !state_->is_running_job; });
}

RotatingFile::RotatingFile(std::filesystem::path path, std::optional<RotationOptions> rotation,
                           std::unique_ptr<BackgroundJobs> jobs)
    : path_(std::move(path)), rotation_(rotation), jobs_(std::move(jobs)) {
    if (rotation_ && !jobs_) jobs_ = std::make_unique<OwnThreadJobs>();
    open();
    if (rotation_) finish_left_rotations();
}

RotatingFile::~RotatingFile() {
    is_closing_->store(true);
}

void RotatingFile::finish_left_rotations() {
    if (!has_unfinished_rotated_files(path_)) return;
    jobs_->post([live = path_, retention = rotation_->retention, is_closing = is_closing_] {
        if (finish_rotated_files(live, is_closing.get())) apply_retention(live, retention);
    });
}

void RotatingFile::open() {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_.is_open()) rotating_file_detail::throw_errno(fmt::format("Cannot open {}", path_.string()));
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0)
        rotating_file_detail::throw_errno(fmt::format("Cannot stat {}", path_.string()));
    size_ = static_cast<std::uint64_t>(status.st_size);
}

void RotatingFile::write(std::string_view data) {
    if (!fd_.is_open()) open();  // a failed rotation left no file open
    if (rotation_ && size_ > 0 && size_ + data.size() > rotation_->max_bytes) rotate();
    rotating_file_detail::write_all(fd_.get(), data, path_);
    size_ += data.size();
}

std::filesystem::path RotatingFile::next_rotated_path() {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Strictly later than the previous name, so that names stay unique and in order.
    auto stamp = std::max<std::int64_t>(now, last_stamp_micros_ + 1);
    const auto stem = path_.stem().string();
    const auto extension = path_.extension().string();
    while (true) {
        auto candidate = path_.parent_path() /
                         fmt::format("{}.{}{}", stem, rotating_file_detail::time_stamp(stamp), extension);
        std::error_code ignored;
        auto compressed = candidate;
        compressed += fmt::format(".{}", COMPRESSED_LOG_EXTENSION);
        if (!std::filesystem::exists(candidate, ignored) && !std::filesystem::exists(compressed, ignored)) {
            last_stamp_micros_ = stamp;
            return candidate;
        }
        ++stamp;
    }
}

void RotatingFile::rotate() {
    const auto rotated = next_rotated_path();
    fd_.reset();
    std::error_code error;
    std::filesystem::rename(path_, rotated, error);
    if (error) {
        // Moved or deleted by someone else: there is nothing to compress.
        rotating_file_detail::report(
            fmt::format("cannot move {} aside: {}", path_.string(), error.message()));
    } else {
        jobs_->post([rotated, live = path_, retention = rotation_->retention, is_closing = is_closing_] {
            if (compress_rotated_file(rotated, is_closing.get())) apply_retention(live, retention);
        });
    }
    open();
}

bool compress_rotated_file(const std::filesystem::path& source, const std::atomic<bool>* is_cancelled) {
    namespace detail = rotating_file_detail;
    if (detail::is_set(is_cancelled)) return false;
    UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.is_open()) {
        if (errno == ENOENT) return true;
        detail::throw_errno(fmt::format("Cannot open {}", source.string()));
    }
    const auto target = detail::compressed_path(source);
    detail::PartialFile partial(target);
    struct stat status {};
    if (::fstat(input.get(), &status) == 0) ::fchmod(partial.fd(), status.st_mode & 07777);
    const int output_fd = ::dup(partial.fd());
    gzFile output = output_fd < 0 ? nullptr : gzdopen(output_fd, "wb");
    if (output == nullptr) {
        if (output_fd >= 0) ::close(output_fd);
        throw Error(fmt::format("Cannot write {}", partial.path().string()));
    }
    std::vector<char> buffer(1 << 16);
    bool is_ok = true;
    bool is_given_up = false;
    while (true) {
        if (detail::is_set(is_cancelled)) {
            is_given_up = true;
            break;
        }
        const auto count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            is_ok = count == 0;
            break;
        }
        if (gzwrite(output, buffer.data(), static_cast<unsigned>(count)) != static_cast<int>(count)) {
            is_ok = false;
            break;
        }
    }
    if (gzclose(output) != Z_OK) is_ok = false;
    if (is_given_up) return false;
    if (!is_ok) throw Error(fmt::format("Cannot compress {}", source.string()));
    partial.commit(target);
    std::error_code ignored;
    std::filesystem::remove(source, ignored);
    return true;
}

bool has_unfinished_rotated_files(const std::filesystem::path& live_file) {
    const auto files = rotating_file_detail::list_rotated_files(live_file);
    return !files.plain.empty() || !files.partial.empty();
}

bool finish_rotated_files(const std::filesystem::path& live_file, const std::atomic<bool>* is_cancelled) {
    auto files = rotating_file_detail::list_rotated_files(live_file);
    for (const auto& path : files.partial) {
        // A lock still held is a compression still running, in another process.
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.is_open() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> to_compress;
    for (const auto& path : files.plain) {
        std::error_code error;
        if (std::find(files.compressed.begin(), files.compressed.end(),
                      rotating_file_detail::compressed_path(path)) != files.compressed.end()) {
            // Renamed into place whole, but the plain file outlived it.
            std::filesystem::remove(path, error);
        } else if (const auto time = std::filesystem::last_write_time(path, error); !error) {
            to_compress.emplace_back(time, path);
        }
    }
    std::sort(to_compress.begin(), to_compress.end());
    for (const auto& [time, path] : to_compress) {
        if (!compress_rotated_file(path, is_cancelled)) return false;
    }
    return true;
}

void lower_this_thread_priority() {
    // The weakest nice value and the lowest best-effort disk priority: the thread still gets a share
    // on a busy machine (SCHED_IDLE or the idle disk class could starve it, and a close waits for it
    // to drop its partial file), a small one.
    const auto thread_id = ::gettid();
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), 19);
    constexpr int kIoprioWhoProcess = 1;
    constexpr int kIoprioClassBestEffort = 2;
    constexpr int kIoprioClassShift = 13;
    constexpr int kLowestBestEffortLevel = 7;
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread_id,
              (kIoprioClassBestEffort << kIoprioClassShift) | kLowestBestEffortLevel);
}

void apply_retention(const std::filesystem::path& live_file, std::size_t retention) {
    const auto prefix = live_file.stem().string() + ".";
    const auto suffix = fmt::format("{}.{}", live_file.extension().string(), COMPRESSED_LOG_EXTENSION);
    // Oldest first by modification time: the local times in the names go back an hour when the
    // clocks do. Files are compressed one after another, so the times follow the rotations.
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> rotated;
    auto folder = live_file.parent_path();
    if (folder.empty()) folder = ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix)) {
            std::error_code error;
            const auto time = entry.last_write_time(error);
            if (!error) rotated.emplace_back(time, entry.path());  // else deleted meanwhile
        }
    }
    if (rotated.size() <= retention) return;
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + retention < rotated.size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove(rotated[i].second, ignored);
    }
}

}  // namespace drovanel::log
