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
#include <sys/stat.h>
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

}  // namespace drovanel::rotating_file_detail

namespace drovanel::log {

struct OwnThreadJobs::State {
    std::mutex mutex;
    std::condition_variable has_work;
    std::deque<std::function<void()>> jobs;
    bool is_stopping = false;
    std::thread thread;

    void run() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                has_work.wait(lock, [&] { return is_stopping || !jobs.empty(); });
                if (jobs.empty()) return;  // stopping and drained
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                rotating_file_detail::report(e.what());
            } catch (...) {
                rotating_file_detail::report("a background job failed");
            }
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

RotatingFile::RotatingFile(std::filesystem::path path, std::optional<RotationOptions> rotation,
                           std::unique_ptr<BackgroundJobs> jobs)
    : path_(std::move(path)), rotation_(rotation), jobs_(std::move(jobs)) {
    if (rotation_ && !jobs_) jobs_ = std::make_unique<OwnThreadJobs>();
    open();
}

RotatingFile::~RotatingFile() = default;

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
        jobs_->post([rotated, live = path_, retention = rotation_->retention] {
            compress_rotated_file(rotated);
            apply_retention(live, retention);
        });
    }
    open();
}

void compress_rotated_file(const std::filesystem::path& source) {
    auto target = source;
    target += fmt::format(".{}", COMPRESSED_LOG_EXTENSION);
    auto partial = target;
    partial += ".tmp";

    std::FILE* input = std::fopen(source.c_str(), "rb");
    if (input == nullptr) rotating_file_detail::throw_errno(fmt::format("Cannot open {}", source.string()));
    gzFile output = gzopen(partial.c_str(), "wb");
    if (output == nullptr) {
        std::fclose(input);
        throw Error(fmt::format("Cannot create {}", partial.string()));
    }
    std::vector<char> buffer(1 << 16);
    bool is_ok = true;
    while (true) {
        const auto count = std::fread(buffer.data(), 1, buffer.size(), input);
        if (count > 0 &&
            gzwrite(output, buffer.data(), static_cast<unsigned>(count)) != static_cast<int>(count)) {
            is_ok = false;
            break;
        }
        if (count < buffer.size()) {
            if (std::ferror(input)) is_ok = false;
            break;
        }
    }
    std::fclose(input);
    if (gzclose(output) != Z_OK) is_ok = false;
    std::error_code ignored;
    if (!is_ok) {
        std::filesystem::remove(partial, ignored);
        throw Error(fmt::format("Cannot compress {}", source.string()));
    }
    std::filesystem::rename(partial, target);
    std::filesystem::remove(source, ignored);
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
