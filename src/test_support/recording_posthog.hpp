#pragma once

// An analytics client that keeps what it is given, installed as the process's analytics instance
// while it exists (every consent granted unless told otherwise):
//
//   test::RecordingPosthog posthog;
//   ... code that emits ...
//   auto events = posthog.events_named("warning_agent_message");
//   EXPECT_EQ(events.at(0).properties["payload"]["warning_message"], "...");

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/analytics/posthog.hpp"

namespace drovanel::test {

struct RecordedPosthogEvent {
    std::string distinct_id;
    std::string event;
    json::Json properties;
};

class RecordingPosthog {
  public:
    explicit RecordingPosthog(bool is_every_consent_granted = true) : client_(std::make_shared<Client>()) {
        UserConfig config;
        config.user_id = "recording-user";
        config.instance_id = "recording-instance";
        config.is_error_reporting_enabled = is_every_consent_granted;
        config.is_product_analytics_enabled = is_every_consent_granted;
        config.is_llm_logs_enabled = is_every_consent_granted;
        analytics::install_posthog_instance_for_testing(
            std::make_shared<const analytics::PosthogUserInstance>(analytics::PosthogUserInstance{
                .posthog_instance = client_,
                .is_anonymous = false,
                .user_config_accessor = [config] { return config; },
            }));
    }
    ~RecordingPosthog() { analytics::install_posthog_instance_for_testing(nullptr); }
    RecordingPosthog(const RecordingPosthog&) = delete;
    RecordingPosthog& operator=(const RecordingPosthog&) = delete;

    std::vector<RecordedPosthogEvent> events() const {
        const std::lock_guard lock(client_->mutex);
        return client_->events;
    }
    std::vector<RecordedPosthogEvent> events_named(const std::string& name) const {
        std::vector<RecordedPosthogEvent> found;
        for (auto& event : events()) {
            if (event.event == name) found.push_back(std::move(event));
        }
        return found;
    }
    void clear() {
        const std::lock_guard lock(client_->mutex);
        client_->events.clear();
    }

  private:
    struct Client : analytics::PosthogProtocol {
        std::string host() const override { return "recording"; }
        void capture(const std::string& distinct_id, const std::string& event, json::Json properties,
                     std::optional<Timestamp>, std::optional<std::string>) override {
            const std::lock_guard lock(mutex);
            events.push_back({distinct_id, event, std::move(properties)});
        }
        void identify(const std::string&, json::Json) override {}
        void alias(const std::string&, const std::string&) override {}
        void shutdown() override {}
        void capture_exception(const ExceptionInfo&, const std::string&, json::Json) override {}

        mutable std::mutex mutex;
        std::vector<RecordedPosthogEvent> events;
    };

    std::shared_ptr<Client> client_;
};

}  // namespace drovanel::test
