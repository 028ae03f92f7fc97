#pragma once

// An append-only file that rotates by size into gzip files.
//
//   RotatingFile file("/logs/server/logs.jsonl", RotationOptions{.max_bytes = 100'000'000, .retention = 10});
//   file.write(line);   // one write call per line: readers never see half a line
//
// When a line would take a non-empty file past `max_bytes`, the file is moved aside to
// "logs.<local time stamp>.jsonl" and a fresh one started; the moved file is then compressed to
// "logs.<time stamp>.jsonl.gz" and the oldest compressed files beyond `retention` deleted. That work
// runs on background jobs, so no writer waits for the compression.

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

// Background jobs on one thread of their own, started by the first job. Destruction runs what is
// still queued, then joins the thread. A job's failure is written to standard error.
class OwnThreadJobs final : public BackgroundJobs {
  public:
    OwnThreadJobs();
    ~OwnThreadJobs() override;
    OwnThreadJobs(const OwnThreadJobs&) = delete;
    OwnThreadJobs& operator=(const OwnThreadJobs&) = delete;

    void post(std::function<void()> job) override;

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
    // `jobs` runs the compression (default: a thread of its own).
    RotatingFile(std::filesystem::path path, std::optional<RotationOptions> rotation,
                 std::unique_ptr<BackgroundJobs> jobs = nullptr);
    // Waits for the pending compressions.
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends the bytes with one write, rotating first when due. Not for concurrent use.
    void write(std::string_view data);

    const std::filesystem::path& path() const { return path_; }

  private:
    void open();
    void rotate();
    std::filesystem::path next_rotated_path();

    std::filesystem::path path_;
    std::optional<RotationOptions> rotation_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::int64_t last_stamp_micros_ = 0;
    std::unique_ptr<BackgroundJobs> jobs_;  // last member: joined before the rest goes
};

// Compresses `source` to "<source>.gz" (through a temporary name), then deletes `source`.
void compress_rotated_file(const std::filesystem::path& source);

// Deletes the oldest "<stem>.*<extension>.gz" files beside `live_file` beyond the newest `retention`.
void apply_retention(const std::filesystem::path& live_file, std::size_t retention);

}  // namespace drovanel::log
