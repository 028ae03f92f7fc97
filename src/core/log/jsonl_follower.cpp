#include "core/log/jsonl_follower.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/errors.hpp"
#include "core/log/log_exception.hpp"
#include "core/text/utf8.hpp"

namespace drovanel::log::follower_detail {

[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path) {
    throw Error(fmt::format("{} {}: {}", what, path.string(), std::system_category().message(errno)));
}

bool is_missing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

}  // namespace drovanel::log::follower_detail

namespace drovanel::log {

JsonlFileFollower::JsonlFileFollower(std::filesystem::path path) : path_(std::move(path)) {}

JsonlFileFollower::~JsonlFileFollower() {
    close();
}

bool JsonlFileFollower::open() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (follower_detail::is_missing(errno)) return false;
        follower_detail::throw_errno("Cannot open", path_);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        follower_detail::throw_errno("Cannot stat", path_);
    }
    fd_ = fd;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    position_ = 0;
    pending_.clear();
    return true;
}

void JsonlFileFollower::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

std::size_t JsonlFileFollower::poll(const std::function<void(json::Json)>& on_record) {
    if (fd_ < 0 && !open()) return 0;

    struct stat at_path {};
    if (::stat(path_.c_str(), &at_path) != 0) {
        if (!follower_detail::is_missing(errno)) follower_detail::throw_errno("Cannot stat", path_);
        return finish_file(on_record);  // deleted: wait for a new file
    }
    if (at_path.st_dev != device_ || at_path.st_ino != inode_) {
        // Another file now has the name: finish the old one, then follow the new one from its start.
        auto count = finish_file(on_record);
        if (open()) count += read_up_to(static_cast<std::uint64_t>(at_path.st_size), on_record);
        return count;
    }

    const auto size = static_cast<std::uint64_t>(at_path.st_size);
    if (size < position_) throw Error("File size decreased, possible truncation or rotation detected.");
    if (size == position_) return 0;
    return read_up_to(size - position_, on_record);
}

std::size_t JsonlFileFollower::finish_file(const std::function<void(json::Json)>& on_record) {
    struct stat status {};
    std::size_t count = 0;
    if (::fstat(fd_, &status) == 0 && static_cast<std::uint64_t>(status.st_size) > position_) {
        count = read_up_to(static_cast<std::uint64_t>(status.st_size) - position_, on_record);
    }
    close();
    return count;
}

std::size_t JsonlFileFollower::read_up_to(std::uint64_t limit,
                                          const std::function<void(json::Json)>& on_record) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1 << 16)));
    std::size_t total = 0;
    while (total < limit) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, buffer.size()));
        const auto count = ::read(fd_, buffer.data(), wanted);
        if (count < 0) {
            if (errno == EINTR) continue;
            follower_detail::throw_errno("Cannot read", path_);
        }
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
        position_ += static_cast<std::uint64_t>(count);
        pending_.append(buffer.data(), static_cast<std::size_t>(count));
        take_lines(on_record);
    }
    return total;
}

void JsonlFileFollower::take_lines(const std::function<void(json::Json)>& on_record) {
    std::size_t start = 0;
    while (true) {
        const auto end = pending_.find('\n', start);
        if (end == std::string::npos) break;
        // A newline byte never occurs inside a multi-byte character, so each line decodes whole.
        const auto line = decode_utf8_lossy(std::string_view(pending_).substr(start, end - start));
        start = end + 1;
        json::Json record;
        try {
            try {
                record = json::Json::parse(line);
            } catch (const json::Json::parse_error& e) {
                throw ValueError(e.what());
            }
            if (!record.is_object())
                throw ValueError(fmt::format("Expected a JSON object, got {}", record.type_name()));
        } catch (const ValueError& e) {
            log_exception(e, "Failed to parse JSON: {line}", fmt::arg("line", line));
            continue;
        }
        on_record(std::move(record));
    }
    pending_.erase(0, start);
}

}  // namespace drovanel::log

namespace drovanel::log::follower_detail {

void observe(const std::filesystem::path& path, const std::function<void(json::Json)>& put,
             const std::function<bool(json::Json&)>& filter_fn, const std::function<bool()>& is_stopped,
             const std::function<void(std::chrono::duration<double>)>& wait,
             std::chrono::duration<double> check_interval) {
    try {
        JsonlFileFollower follower(path);
        while (!is_stopped()) {
            const auto count = follower.poll([&](json::Json record) {
                if (filter_fn(record)) put(std::move(record));
            });
            // Nothing read: wait, also when the size says more is there but the read found nothing.
            if (count == 0) wait(follower.is_open() ? check_interval : kFileWaitInterval);
        }
    } catch (const TerminationRequest&) {
        throw;
    } catch (...) {
        log_exception(std::current_exception(), "Failure in file watcher thread");
        throw;
    }
}

}  // namespace drovanel::log::follower_detail
