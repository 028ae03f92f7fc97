#include "core/analytics/posthog_client.hpp"

#include <algorithm>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/utils/text.hpp"

namespace drovanel::analytics {
namespace client_detail {

// The endpoint answers a batch with a short status object.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

void redact_strings(json::Json& value) {
    if (value.is_string()) {
        value = http::redact_url_credentials(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) redact_strings(item);
    }
}

// "8-4-4-4-12" form of a random UUID version 4.
std::string dashed_uuid() {
    const std::string hex = generate_id();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

}  // namespace client_detail

PosthogClient::PosthogClient(PosthogClientOptions options)
    : options_(std::move(options)), sender_("posthog", 1) {
    sender_.submit([this] { run(); });
}

PosthogClient::~PosthogClient() {
    shutdown();
}

void PosthogClient::capture(const std::string& distinct_id, const std::string& event, json::Json properties,
                            std::optional<Timestamp> timestamp, std::optional<std::string> uuid) {
    if (!properties.is_object()) properties = json::Json::object();
    for (const auto& [key, value] : options_.super_properties.items()) properties[key] = value;
    enqueue({
        {"event", event},
        {"distinct_id", distinct_id},
        {"properties", std::move(properties)},
        {"timestamp", format_iso8601(timestamp.value_or(get_current_time()))},
        {"uuid", uuid.value_or(client_detail::dashed_uuid())},
    });
}

void PosthogClient::identify(const std::string& identifier, json::Json properties) {
    capture(identifier, "$identify", {{"$set", std::move(properties)}});
}

void PosthogClient::alias(const std::string& previous_id, const std::string& distinct_id) {
    capture(previous_id, "$create_alias", {{"distinct_id", previous_id}, {"alias", distinct_id}});
}

void PosthogClient::capture_exception(const ExceptionInfo& exception, const std::string& distinct_id,
                                      json::Json properties) {
    if (!properties.is_object()) properties = json::Json::object();
    properties["$exception_list"] = json::Json::array({{
        {"type", exception.type},
        {"value", exception.value},
        {"mechanism", {{"handled", true}, {"synthetic", false}}},
    }});
    properties["$exception_type"] = exception.type;
    properties["$exception_message"] = exception.value;
    capture(distinct_id, "$exception", std::move(properties));
}

void PosthogClient::enqueue(json::Json message) {
    client_detail::redact_strings(message);
    {
        std::lock_guard lock(mutex_);
        if (is_stopping_) return;
        if (queue_.size() >= options_.max_queue_size) {
            log::debug("Analytics queue is full, dropping event {}", message.value("event", ""));
            return;
        }
        queue_.push_back(std::move(message));
        if (queue_.size() < options_.flush_at) return;
    }
    wake_.notify_one();
}

bool PosthogClient::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    is_flush_requested_ = true;
    wake_.notify_one();
    return drained_.wait_for(lock, timeout, [&] { return queue_.empty() && !is_sending_; });
}

void PosthogClient::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (is_stopping_) return;
        is_stopping_ = true;
        shutdown_deadline_ = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    }
    wake_.notify_one();
    sender_.join();
}

bool PosthogClient::is_past_shutdown_deadline() const {
    return is_stopping_ && std::chrono::steady_clock::now() >= shutdown_deadline_;
}

void PosthogClient::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait_for(lock, options_.flush_interval, [&] {
            return is_stopping_ || is_flush_requested_ || queue_.size() >= options_.flush_at;
        });
        if (!queue_.empty() && is_past_shutdown_deadline()) {
            log::info("Dropped {} analytics events not sent before shutdown", queue_.size());
            queue_.clear();
        }
        if (queue_.empty()) {
            is_flush_requested_ = false;
            drained_.notify_all();
            if (is_stopping_) return;
            continue;
        }
        auto timeout = options_.request_timeout;
        if (is_stopping_) {
            timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                            shutdown_deadline_ - std::chrono::steady_clock::now()));
        }
        json::Json batch = json::Json::array();
        while (!queue_.empty() && batch.size() < options_.flush_at) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        is_sending_ = true;
        lock.unlock();
        post(batch, timeout);
        lock.lock();
        is_sending_ = false;
        if (queue_.empty()) {
            is_flush_requested_ = false;
            drained_.notify_all();
        }
    }
}

void PosthogClient::post(const json::Json& batch, std::chrono::milliseconds timeout) {
    const json::Json body = {
        {"api_key", options_.api_key},
        {"batch", batch},
        {"sent_at", format_iso8601(get_current_time())},
    };
    try {
        const auto response = http::send({
            .method = "POST",
            .url = options_.host + "/batch/",
            .headers = {{"Content-Type", "application/json"}},
            .body = json::to_text(body),
            .timeout = timeout,
            .max_response_bytes = client_detail::kMaxAnswerBytes,
            // A call started before shutdown ends with the others at the shutdown deadline.
            .is_abandoned =
                [this] {
                    const std::lock_guard lock(mutex_);
                    return is_past_shutdown_deadline();
                },
        });
        if (response.status < 200 || response.status > 299) {
            log::info("Failed to send {} analytics events: status {}", batch.size(), response.status);
        }
    } catch (const std::exception& e) {
        log::info("Failed to send {} analytics events: {}", batch.size(),
                  http::redact_url_credentials(e.what()));
    }
}

}  // namespace drovanel::analytics
