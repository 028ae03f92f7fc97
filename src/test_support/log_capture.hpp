#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace drovanel::test {

// Keeps every record logged while it exists (from TRACE up, any thread).
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Recorder>()), id_(log::add_sink(sink_, log::kTrace.no)) {}
    ~LogCapture() { log::remove_sink(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const {
        const std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : records()) result.push_back(record.message);
        return result;
    }
    // Waits until a record whose message holds `part` has been logged; false when `timeout` passes.
    bool wait_for_message(std::string_view part, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->logged.wait_for(lock, timeout, [&] {
            for (const auto& record : sink_->records) {
                if (record.message.find(part) != std::string::npos) return true;
            }
            return false;
        });
    }

  private:
    struct Recorder : log::Sink {
        void write(const log::Record& record) override {
            const std::lock_guard lock(mutex);
            records.push_back(record);
            logged.notify_all();
        }
        mutable std::mutex mutex;
        mutable std::condition_variable logged;
        std::vector<log::Record> records;
    };

    std::shared_ptr<Recorder> sink_;
    log::SinkId id_;
};

}  // namespace drovanel::test
