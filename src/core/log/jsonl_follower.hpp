#pragma once

// Following an append-only JSON-lines file as it grows, like a tail that parses.
//
//   Queue<json::Json> queue;
//   observe_jsonl_log_file(task_log, queue, [](json::Json& record) { return is_wanted(record); }, stop);
//
// runs until `stop_event` is set: each complete new line is parsed and, when the filter accepts it
// (the filter may change it), put on the queue in file order. A line that is not a JSON object is
// logged ("Failed to parse JSON: <line>") and skipped, and so is a line longer than the cap (its
// length logged, not its text). The file need not exist yet; when it is deleted or replaced (another
// file at the path), what is left in the old one is read and the new one is followed from its start.
// A file that shrinks in place, or is cut and written again between two looks (the bytes already
// read changed), fails with "File size decreased, possible truncation or rotation detected."; every
// failure is logged ("Failure in file watcher thread") and thrown on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/models/json_fwd.hpp"
#include "core/utils/unique_fd.hpp"

namespace drovanel::log {

inline constexpr std::chrono::milliseconds kDefaultCheckInterval{100};
// Longer lines are dropped: a line that never ends must not grow memory without limit.
inline constexpr std::size_t kMaxJsonlLineBytes = 16 * 1024 * 1024;
// How often a missing file is looked for, whatever the check interval.
inline constexpr std::chrono::milliseconds kFileWaitInterval{100};

// Cuts appended bytes into lines. A line longer than the cap is dropped (and logged) as soon as it
// is known to be too long, whether or not its end has arrived.
class JsonlLineSplitter {
  public:
    explicit JsonlLineSplitter(std::size_t max_line_bytes = kMaxJsonlLineBytes)
        : max_line_bytes_(max_line_bytes) {}

    // Passes each line completed by `bytes`, without its line break, to `on_line`, in order.
    void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
    // Forgets an incomplete line.
    void clear();

  private:
    void drop_long_line(std::size_t size);

    std::size_t max_line_bytes_;
    std::string pending_;
    bool is_dropping_ = false;  // inside a line already dropped, until its end
};

// Parses one line and passes the record to `on_record`; a line that is no JSON object is logged
// and skipped.
void take_jsonl_line(std::string_view line, const std::function<void(json::Json)>& on_record);

// One file followed step by step; `observe_jsonl_log_file` drives it.
class JsonlFileFollower {
  public:
    explicit JsonlFileFollower(std::filesystem::path path, std::size_t max_line_bytes = kMaxJsonlLineBytes);
    JsonlFileFollower(const JsonlFileFollower&) = delete;
    JsonlFileFollower& operator=(const JsonlFileFollower&) = delete;

    // Reads what arrived since the last call and passes each new complete line, parsed, to
    // `on_record`, in file order; an incomplete last line waits, undecoded, for its end. Returns the
    // number of bytes read: 0 when nothing is new or there is no file yet.
    std::size_t poll(const std::function<void(json::Json)>& on_record);

    // Whether a file is being followed (false while waiting for one to appear).
    bool is_open() const { return fd_.is_open(); }

  private:
    bool open();
    void close();
    std::size_t read_up_to(std::uint64_t limit, const std::function<void(json::Json)>& on_record);
    // Reads what is left in the open file, then forgets it and any incomplete line.
    std::size_t finish_file(const std::function<void(json::Json)>& on_record);
    // Whether the last bytes read are still there: a file cut and written again differs.
    bool is_unchanged_before_position() const;

    std::filesystem::path path_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t position_ = 0;
    std::string tail_;  // the last bytes read, up to kTailBytes
    JsonlLineSplitter lines_;
};

namespace follower_detail {

void observe(const std::filesystem::path& path, const std::function<void(json::Json)>& put,
             const std::function<bool(json::Json&)>& filter_fn, const std::function<bool()>& is_stopped,
             const std::function<void(std::chrono::duration<double>)>& wait,
             std::chrono::duration<double> check_interval);

}  // namespace follower_detail

// `OutputQueue` has `put(json::Json)` (such as Queue<json::Json>, core/utils/queues.hpp); `StopEvent` has
// `is_set()` and `wait(timeout)` returning early when set (any ReadOnlyEvent, core/threads/events.hpp).
// Runs on the caller's thread until the event is set.
template <class OutputQueue, class StopEvent>
void observe_jsonl_log_file(const std::filesystem::path& jsonl_log_file_path, OutputQueue& output_queue,
                            const std::function<bool(json::Json&)>& filter_fn, const StopEvent& stop_event,
                            std::chrono::duration<double> check_interval = kDefaultCheckInterval) {
    follower_detail::observe(
        jsonl_log_file_path, [&](auto record) { output_queue.put(std::move(record)); }, filter_fn,
        [&] { return stop_event.is_set(); },
        [&](std::chrono::duration<double> timeout) { stop_event.wait(timeout); }, check_interval);
}

}  // namespace drovanel::log
