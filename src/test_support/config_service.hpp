#pragma once

// Shared by the configuration service's tests: a service on temporary files and an inbox that
// collects what watchers are called with.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "services/config_service/local_config_service.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

template <class T>
class Inbox {
  public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    // Whether an item satisfying `predicate` arrived within the time-out (a guard against a hang:
    // generous, since a loaded machine may take seconds over a first stack symbolised on the way).
    bool wait_for(const std::function<bool(const T&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::any_of(items_.begin(), items_.end(), predicate); });
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// Counts log records with one exact message, and waits for counts.
class MessageCounter {
  public:
    explicit MessageCounter(std::string message)
        : sink_(std::make_shared<Counter>(std::move(message))), id_(log::add_sink(sink_, log::kTrace.no)) {}
    ~MessageCounter() { log::remove_sink(id_); }
    MessageCounter(const MessageCounter&) = delete;
    MessageCounter& operator=(const MessageCounter&) = delete;

    std::size_t count() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->count;
    }
    // A guard against a hang, as `Inbox::wait_for`.
    bool wait_for_count(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->changed.wait_for(lock, timeout, [&] { return sink_->count >= count; });
    }

  private:
    struct Counter : log::Sink {
        explicit Counter(std::string message_in) : message(std::move(message_in)) {}
        void write(const log::Record& record) override {
            if (record.message != message) return;
            {
                std::lock_guard lock(mutex);
                ++count;
            }
            changed.notify_all();
        }
        std::string message;
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::size_t count = 0;
    };
    std::shared_ptr<Counter> sink_;
    log::SinkId id_;
};

// A wall clock the test sets.
class ManualClock {
  public:
    explicit ManualClock(std::chrono::system_clock::time_point start) : now_ms_(to_ms(start)) {}
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
    }
    void set(std::chrono::system_clock::time_point when) { now_ms_.store(to_ms(when)); }
    WallClock as_function() {
        return [this] { return now(); };
    }

  private:
    static std::int64_t to_ms(std::chrono::system_clock::time_point when) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    }
    std::atomic<std::int64_t> now_ms_;
};

// Paths of one service's files inside a temporary folder.
struct ConfigFiles {
    TempDir folder;
    std::filesystem::path data() const { return folder.path() / "data"; }
    std::filesystem::path home() const { return folder.path() / "home"; }
    std::filesystem::path claude() const { return home() / ".claude"; }
    std::filesystem::path credentials() const { return data() / "credentials.json"; }
    std::filesystem::path secrets() const { return data() / ".env"; }

    LocalConfigServiceOptions options() const {
        return {.secret_file_path = secrets(),
                .credentials_file_path = credentials(),
                .user_config_path = data() / "config.toml",
                .home_folder = home(),
                .endpoints = AnthropicOauthEndpoints::at("http://127.0.0.1:9")};
    }
};

}  // namespace drovanel::test
