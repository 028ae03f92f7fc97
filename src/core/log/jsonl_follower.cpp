#include "core/log/jsonl_follower.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/text/utf8.hpp"

namespace drovanel::log::follower_detail {

[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path) {
    throw Error(fmt::format("{} {}: {}", what, path.string(), std::system_category().message(errno)));
}

bool is_missing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Enough of the bytes already read to tell a rewritten file from the one read.
constexpr std::size_t kTailBytes = 64;

[[noreturn]] void throw_truncated() {
    throw Error("File size decreased, possible truncation or rotation detected.");
}

}  // namespace drovanel::log::follower_detail

namespace drovanel::log {

void JsonlLineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        if (is_dropping_) {
            // Skip to the end of the dropped line.
        } else if (pending_.size() + piece.size() > max_line_bytes_) {
            drop_long_line(pending_.size() + piece.size());
        } else if (end != std::string_view::npos && pending_.empty()) {
            on_line(piece);  // the whole line is in `bytes`: no copy
        } else {
            pending_.append(piece);
            if (end != std::string_view::npos) {
                on_line(pending_);
                pending_.clear();
            }
        }
        if (end == std::string_view::npos) break;
        is_dropping_ = false;
        bytes.remove_prefix(end + 1);
    }
}

void JsonlLineSplitter::clear() {
    pending_.clear();
    pending_.shrink_to_fit();
    is_dropping_ = false;
}

void JsonlLineSplitter::drop_long_line(std::size_t size) {
    log::warning("Skipped a JSON line longer than {} bytes ({} bytes read of it)", max_line_bytes_, size);
    clear();
    is_dropping_ = true;
}

void take_jsonl_line(std::string_view bytes, const std::function<void(json::Json)>& on_record) {
    // A newline byte never occurs inside a multi-byte character, so each line decodes whole.
    const auto line = decode_utf8_lossy(bytes);
    json::Json record;
    try {
        record = json::parse_text(line, "JSON line");
        if (!record.is_object())
            throw ValueError(fmt::format("Expected a JSON object, got {}", record.type_name()));
    } catch (const ValueError& e) {
        log_exception(e, "Failed to parse JSON: {line}", fmt::arg("line", line));
        return;
    }
    on_record(std::move(record));
}

JsonlFileFollower::JsonlFileFollower(std::filesystem::path path, std::size_t max_line_bytes)
    : path_(std::move(path)), lines_(max_line_bytes) {}

bool JsonlFileFollower::open() {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
        if (follower_detail::is_missing(errno)) return false;
        follower_detail::throw_errno("Cannot open", path_);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) follower_detail::throw_errno("Cannot stat", path_);
    fd_ = std::move(fd);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    position_ = 0;
    tail_.clear();
    lines_.clear();
    return true;
}

void JsonlFileFollower::close() {
    fd_.reset();
    tail_.clear();
    lines_.clear();
}

bool JsonlFileFollower::is_unchanged_before_position() const {
    if (tail_.empty()) return true;
    std::string now(tail_.size(), '\0');
    const auto offset = static_cast<off_t>(position_ - tail_.size());
    const auto count = ::pread(fd_.get(), now.data(), now.size(), offset);
    if (count < 0) follower_detail::throw_errno("Cannot read", path_);
    return static_cast<std::size_t>(count) == now.size() && now == tail_;
}

std::size_t JsonlFileFollower::poll(const std::function<void(json::Json)>& on_record) {
    if (!fd_.is_open() && !open()) return 0;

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
    if (size < position_) follower_detail::throw_truncated();
    if (size == position_) return 0;
    if (!is_unchanged_before_position()) follower_detail::throw_truncated();
    return read_up_to(size - position_, on_record);
}

std::size_t JsonlFileFollower::finish_file(const std::function<void(json::Json)>& on_record) {
    struct stat status {};
    std::size_t count = 0;
    if (::fstat(fd_.get(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) > position_) {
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
        const auto count = ::read(fd_.get(), buffer.data(), wanted);
        if (count < 0) {
            if (errno == EINTR) continue;
            follower_detail::throw_errno("Cannot read", path_);
        }
        if (count == 0) break;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
        total += bytes.size();
        position_ += bytes.size();
        if (bytes.size() >= follower_detail::kTailBytes) {
            tail_.assign(bytes.substr(bytes.size() - follower_detail::kTailBytes));
        } else {
            tail_.append(bytes);
            if (tail_.size() > follower_detail::kTailBytes)
                tail_.erase(0, tail_.size() - follower_detail::kTailBytes);
        }
        lines_.feed(bytes, [&](std::string_view line) { take_jsonl_line(line, on_record); });
    }
    return total;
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
