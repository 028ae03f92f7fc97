#pragma once

// Sending analytics events as far as the user's consent allows. The process holds at most one
// analytics user instance, set up at start for a known user or anonymously, and turned into the
// known user at most once.
//
//   emit_posthog_event(PosthogEventModel<MyPayload>{
//       .name = DrovanelPosthogEvent::TASK_START_REQUESTED, .component = ProductComponent::TASK,
//       .payload = MyPayload{...}});
//
// Consent is read afresh for every event: fields whose level is not granted are sent as null,
// events with a user action are dropped without product-analytics consent, and events whose
// payload is left all null are dropped. Emitting never throws because of analytics.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/consent_filter.hpp"
#include "core/analytics/posthog_client.hpp"
#include "core/analytics/posthog_events.hpp"
#include "core/analytics/telemetry.hpp"
#include "core/reporting/sentry_event.hpp"
#include "core/user_config/user_config.hpp"

namespace drovanel::analytics {

using UserConfigAccessor = std::function<UserConfig()>;

struct PosthogUserInstance {
    std::shared_ptr<PosthogProtocol> posthog_instance;
    bool is_anonymous = false;
    UserConfigAccessor user_config_accessor;
    // Anonymous instances: the user id of the configuration they were made from.
    std::optional<std::string> initial_user_id;

    UserConfig access_user_config() const { return user_config_accessor(); }
};

// Analytics for a known user; fails with "Posthog endpoint already initialized." when set up
// before. Without a project key in `info`, or under the test runner, nothing is sent.
void init_posthog(const TelemetryInfo& info, std::string_view source = "telvo_cli",
                  UserConfigAccessor user_config_accessor = {});
// The same without identifying anyone; a second set-up only logs.
void init_anonymous_posthog(const TelemetryInfo& info, std::string_view source = "telvo_cli",
                            UserConfigAccessor user_config_accessor = {});
// Turns the anonymous instance into the known user of `user_config_accessor`.
void identify_posthog_user(UserConfigAccessor user_config_accessor);

std::shared_ptr<const PosthogUserInstance> get_user_posthog_instance();
bool is_posthog_identified();

// Runs `body` with the client and the current configuration's user id, to which its captures
// are attributed; a failure inside is logged and goes no further.
void posthog_context(const std::function<void(PosthogProtocol& client, const std::string& distinct_id)>& body,
                     std::shared_ptr<const PosthogUserInstance> instance = nullptr);

namespace posthog_detail {
using Filter = std::function<json::Json(const PrivacySettings&)>;
void emit_filtered(DrovanelPosthogEvent name, bool has_action, const Filter& filter) noexcept;
}  // namespace posthog_detail

// As emit_posthog_event, with the event built by `make_event` only where analytics takes it: for
// events emitted per row of a large write.
template <class MakeEvent>
void emit_posthog_event_lazily(DrovanelPosthogEvent name, bool has_action,
                               const MakeEvent& make_event) noexcept {
    posthog_detail::emit_filtered(name, has_action, [&](const PrivacySettings& privacy_settings) {
        return filter_model_by_consent(make_event(), privacy_settings);
    });
}

template <PosthogEventPayload Payload>
void emit_posthog_event(const PosthogEventModel<Payload>& event) noexcept {
    emit_posthog_event_lazily(event.name, event.action.has_value(),
                              [&]() -> const PosthogEventModel<Payload>& { return event; });
}

// Sends what is queued and stops the client.
void shutdown_posthog();

// The task's telemetry when running inside a task container; absent otherwise or when the file
// does not validate (then logged).
std::optional<TelemetryTaskInfo> get_telemetry_task_info_if_inside_container(
    const std::filesystem::path& path = TELEMETRY_TASK_INFO_JSON_STATE_FILE);
std::optional<std::string> get_original_git_repo_url_if_inside_container(
    const std::filesystem::path& path = TELEMETRY_TASK_INFO_JSON_STATE_FILE);

// Error reporting for the maker's container tool, when the user consents.
void init_sentry(const TelemetryInfo& info);

void send_exception_to_posthog(const std::exception_ptr& exception);

// Sends what reporting and analytics hold, logs the final message and ends the process at once
// with `exit_code`, running no further cleanup.
[[noreturn]] void flush_sentry_and_exit_program(int exit_code, std::string_view final_message);

// A before-send hook: mirrors reports of level "error" or "fatal" that carry an exception into
// analytics, and links the report to the analytics person. Never drops a report.
std::optional<reporting::Event> mirror_exception_to_posthog(reporting::Event event, reporting::Hint& hint);

// Forgets the process's instance (shutting its client down), so that a test can set up another.
void reset_posthog_for_testing();
// Makes `instance` the process's instance, in place of any other (not shut down), so that a test
// can see what is emitted; null forgets it.
void install_posthog_instance_for_testing(std::shared_ptr<const PosthogUserInstance> instance);

}  // namespace drovanel::analytics
