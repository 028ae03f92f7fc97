#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "core/fs_watch/inotify_tree.hpp"

namespace drovanel {

// Readable events in failed expectations.
inline std::ostream& operator<<(std::ostream& out, const FileSystemEvent& event) {
    out << to_string(event.kind) << (event.is_directory ? " folder " : " file ") << event.src_path;
    if (!event.dest_path.empty()) out << " -> " << event.dest_path;
    return out;
}

}  // namespace drovanel

namespace drovanel::test {

// Keeps the file-system events handed to `record` (from any thread) for a test to wait on.
class RecordedEvents {
  public:
    void record(const FileSystemEvent& event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
        recorded_.notify_all();
    }
    std::function<void(const FileSystemEvent&)> handler() {
        return [this](const FileSystemEvent& event) { record(event); };
    }
    std::vector<FileSystemEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until an event satisfying `is_wanted` was recorded; false when `limit` passes first.
    bool wait_for(const std::function<bool(const FileSystemEvent&)>& is_wanted,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        // Each event is looked at once: a burst of thousands must not cost its square.
        std::size_t checked = 0;
        return recorded_.wait_for(lock, limit, [&] {
            for (; checked < events_.size(); ++checked) {
                if (is_wanted(events_[checked])) return true;
            }
            return false;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<FileSystemEvent> events_;
};

}  // namespace drovanel::test
