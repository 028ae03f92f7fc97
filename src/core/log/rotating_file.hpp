#pragma once

// An append-only file that rotates by size into gzip files.
//
//   RotatingFile file("/logs/server/logs.jsonl", RotationOptions{.max_bytes = 100'000'000, .retention = 10});
//   file.write(line);   // one write call per line: readers never see half a line
//
// When a line would take a non-empty file past `max_bytes`, the file is moved aside to
// "logs.<local time stamp>.jsonl" and a fresh one started; the moved file is then compressed to
// "logs.<time stamp>.jsonl.gz" and the oldest compressed files beyond `retention` deleted. That work
// runs on background jobs at the lowest priority, so no writer waits for the compression nor shares
// a CPU with it. Closing gives the compressions up: a rotated file stays plain until it is whole in
// its .gz, and a file left plain by a close or a crash is compressed after the next open.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/utils/unique_fd.hpp"

namespace drovanel::log {

// Runs jobs one after another, away from the threads that post them.
class BackgroundJobs {
  public:
    virtual ~BackgroundJobs() = default;
    // Never waits for a running job.
    virtual void post(std::function<void()> job) = 0;
};

// Background jobs on one thread of their own at the lowest priority, started by the first job.
// Destruction runs what is still queued, then joins the thread. A job's failure is written to
// standard error.
class OwnThreadJobs final : public BackgroundJobs {
  public:
    OwnThreadJobs();
    ~OwnThreadJobs() override;
    OwnThreadJobs(const OwnThreadJobs&) = delete;
    OwnThreadJobs& operator=(const OwnThreadJobs&) = delete;

    void post(std::function<void()> job) override;
    // Returns once no job is queued or running.
    void wait_idle();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

inline constexpr std::uint64_t kDefaultRotationBytes = 100'000'000;  // 0.1 GB
inline constexpr std::string_view COMPRESSED_LOG_EXTENSION = "gz";

struct RotationOptions {
    std::uint64_t max_bytes = kDefaultRotationBytes;
    std::size_t retention = 10;  // compressed files kept
};

class RotatingFile {
  public:
    // Opens `path` for appending, creating its folder. No rotation when `rotation` is absent.
    // `jobs` runs the compression (default: a thread of its own), and first that of the rotated files
    // an earlier writer left plain.
    RotatingFile(std::filesystem::path path, std::optional<RotationOptions> rotation,
                 std::unique_ptr<BackgroundJobs> jobs = nullptr);
    // Gives up the pending compressions, leaving their files plain; waits only for the running one
    // to drop its partial output.
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends the bytes with one write, rotating first when due. Not for concurrent use.
    void write(std::string_view data);

    const std::filesystem::path& path() const { return path_; }

  private:
    void open();
    void rotate();
    void finish_left_rotations();
    std::filesystem::path next_rotated_path();

    std::filesystem::path path_;
    std::optional<RotationOptions> rotation_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::int64_t last_stamp_micros_ = 0;
    // Set on close: the jobs still queued or running give up.
    std::shared_ptr<std::atomic<bool>> is_closing_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<BackgroundJobs> jobs_;  // last member: joined before the rest goes
};

// Compresses `source` to "<source>.gz" (through a temporary file, flushed to disk before it takes the
// name), then deletes `source`. Once `is_cancelled` is seen set, drops the temporary file, leaves
// `source` and returns false. A missing `source` (compressed meanwhile by another writer) is no
// failure.
bool compress_rotated_file(const std::filesystem::path& source,
                           const std::atomic<bool>* is_cancelled = nullptr);

// Brings the rotated files beside `live_file` to their end after an earlier writer stopped midway:
// deletes temporary files no compression holds, deletes a plain file whose .gz is whole, compresses
// the other plain ones (oldest first; false when cancelled meanwhile).
bool finish_rotated_files(const std::filesystem::path& live_file,
                          const std::atomic<bool>* is_cancelled = nullptr);

// Whether `live_file` has rotated files to finish (`finish_rotated_files`).
bool has_unfinished_rotated_files(const std::filesystem::path& live_file);

// Puts the calling thread below every other for the CPU and the disk: for work nobody waits on.
void lower_this_thread_priority();

// Deletes the oldest "<stem>.*<extension>.gz" files beside `live_file` beyond the newest `retention`.
void apply_retention(const std::filesystem::path& live_file, std::size_t retention);

}  // namespace drovanel::log
