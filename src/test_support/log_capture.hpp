#pragma once

#include <memory>
#include <mutex>
#include <string>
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

  private:
    struct Recorder : log::Sink {
        void write(const log::Record& record) override {
            const std::lock_guard lock(mutex);
            records.push_back(record);
        }
        mutable std::mutex mutex;
        std::vector<log::Record> records;
    };

    std::shared_ptr<Recorder> sink_;
    log::SinkId id_;
};

}  // namespace drovanel::test
