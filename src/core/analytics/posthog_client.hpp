#pragma once

// Analytics clients: the interface the system captures through, a stub that does nothing, and
// the HTTP client that queues events and sends them in batches on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/concurrency/background_worker.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json_traits.hpp"
#include "core/models/time.hpp"

namespace drovanel::analytics {

class PosthogProtocol {
  public:
    virtual ~PosthogProtocol() = default;
    virtual std::string host() const = 0;
    virtual void capture(const std::string& distinct_id, const std::string& event, json::Json properties,
                         std::optional<Timestamp> timestamp = std::nullopt,
                         std::optional<std::string> uuid = std::nullopt) = 0;
    virtual void identify(const std::string& identifier, json::Json properties) = 0;
    // Links `distinct_id` to `previous_id` as one person.
    virtual void alias(const std::string& previous_id, const std::string& distinct_id) = 0;
    // Sends what is queued and stops.
    virtual void shutdown() = 0;
    virtual void capture_exception(const ExceptionInfo& exception, const std::string& distinct_id,
                                   json::Json properties) = 0;
};

// Used when analytics are off (no project key) or under the test runner.
class StubPosthog : public PosthogProtocol {
  public:
    std::string host() const override { return "stub"; }
    void capture(const std::string&, const std::string&, json::Json, std::optional<Timestamp>,
                 std::optional<std::string>) override {}
    void identify(const std::string&, json::Json) override {}
    void alias(const std::string&, const std::string&) override {}
    void shutdown() override {}
    void capture_exception(const ExceptionInfo&, const std::string&, json::Json) override {}
};

struct PosthogClientOptions {
    std::string api_key;  // the project key; never logged
    std::string host;     // "https://us.i.posthog.com"
    // Sent with every event, over the event's own properties.
    json::Json super_properties = json::Json::object();
    std::size_t flush_at = 100;
    std::chrono::milliseconds flush_interval = std::chrono::milliseconds(500);
    std::size_t max_queue_size = 10000;
    std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
    // How long shutdown may spend sending what is queued, the call under way included; what is left
    // then is dropped.
    std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(3);
};

// Queues messages and posts them to "<host>/batch/" in batches of at most `flush_at`, at least
// every `flush_interval`. Texts go out with credentials in URLs redacted. A failed batch is
// logged and dropped, as is what shutdown could not send within its time-out.
class PosthogClient : public PosthogProtocol {
  public:
    explicit PosthogClient(PosthogClientOptions options);
    ~PosthogClient() override;

    std::string host() const override { return options_.host; }
    void capture(const std::string& distinct_id, const std::string& event, json::Json properties,
                 std::optional<Timestamp> timestamp = std::nullopt,
                 std::optional<std::string> uuid = std::nullopt) override;
    void identify(const std::string& identifier, json::Json properties) override;
    void alias(const std::string& previous_id, const std::string& distinct_id) override;
    void shutdown() override;
    void capture_exception(const ExceptionInfo& exception, const std::string& distinct_id,
                           json::Json properties) override;

    // Waits until every queued message has been sent (or dropped); true when none is left.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void enqueue(json::Json message);
    void run();
    void post(const json::Json& batch, std::chrono::milliseconds timeout);
    // Under the lock.
    bool is_past_shutdown_deadline() const;

    const PosthogClientOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<json::Json> queue_;
    bool is_sending_ = false;
    bool is_flush_requested_ = false;
    bool is_stopping_ = false;
    std::chrono::steady_clock::time_point shutdown_deadline_;
    BackgroundWorker sender_;
};

}  // namespace drovanel::analytics
