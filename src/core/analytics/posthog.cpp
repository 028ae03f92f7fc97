#include "core/analytics/posthog.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel::analytics {
namespace posthog_detail {

struct ProcessInstance {
    std::mutex mutex;
    std::shared_ptr<const PosthogUserInstance> instance;
};

ProcessInstance& process_instance() {
    static auto* state = new ProcessInstance();  // never destroyed: events may be emitted at exit
    return *state;
}

std::shared_ptr<PosthogProtocol> make_client(const TelemetryInfo& info, std::string_view source) {
    if (is_running_within_a_test_tree() || info.posthog_token.empty() || info.posthog_api_host.empty()) {
        return std::make_shared<StubPosthog>();
    }
    std::string host = info.posthog_api_host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return std::make_shared<PosthogClient>(PosthogClientOptions{
        .api_key = info.posthog_token,
        .host = std::move(host),
        .super_properties = {{"source", source}, {"drovanel_version", info.drovanel_version}},
    });
}

UserConfigAccessor accessor_or_info(UserConfigAccessor accessor, const TelemetryInfo& info) {
    if (accessor) return accessor;
    return [config = info.user_config] { return config; };
}

// The analytics web application's host for an ingest host: "https://us.i.posthog.com" is read
// at "https://us.posthog.com".
std::string application_host(std::string host) {
    if (const auto found = host.find(".i.posthog.com"); found != std::string::npos) {
        host.replace(found, std::string_view(".i.posthog.com").size(), ".posthog.com");
    }
    return host;
}

void emit_filtered(DrovanelPosthogEvent name, bool has_action, const Filter& filter) noexcept {
    try {
        const std::string event_name(posthog_event_value(name));
        log::debug("Emitting PostHog event: {}", event_name);
        const auto instance = get_user_posthog_instance();
        if (!instance) return;
        const UserConfig config = instance->access_user_config();
        const PrivacySettings privacy_settings = config.privacy_settings();
        posthog_context(
            [&](PosthogProtocol& client, const std::string& distinct_id) {
                if (has_action && !is_consent_allowable(ConsentLevel::PRODUCT_ANALYTICS, privacy_settings))
                    return;
                json::Json properties;
                try {
                    properties = filter(privacy_settings);
                } catch (const std::exception& e) {
                    log::info("Failed to filter posthog event: {}", e.what());
                    return;
                }
                const json::Json& payload = properties["payload"];
                if (payload.is_object() && !payload.empty()) {
                    bool is_all_null = true;
                    for (const auto& [key, value] : payload.items())
                        is_all_null = is_all_null && value.is_null();
                    if (is_all_null) {
                        log::debug("No payload data to log for event of type {}", event_name);
                        return;
                    }
                }
                if (!properties.contains("session") || !properties["session"].is_object()) {
                    properties["session"] = json::Json::object();
                }
                properties["session"]["instance_id"] = config.instance_id;
                if (auto task_info = get_telemetry_task_info_if_inside_container()) {
                    properties["task_id"] = task_info->task_id.str();
                }
                client.capture(distinct_id, event_name, std::move(properties));
            },
            instance);
    } catch (...) {
        log_exception(std::current_exception(), "Error in logging to posthog");
    }
}

// Error reports whose extra information took too long are told to analytics.
void listen_to_report_overruns() {
    reporting::set_extra_info_overrun_listener([](const std::exception_ptr& overrun) {
        emit_posthog_event(PosthogEventModel<PosthogExceptionPayload>{
            .name = DrovanelPosthogEvent::SENTRY_EXCEPTION_DATA_COLLECTION_TOO_SLOW,
            .component = ProductComponent::CROSS_COMPONENT,
            .payload = get_exception_payload(overrun),
        });
    });
}

}  // namespace posthog_detail

void init_posthog(const TelemetryInfo& info, std::string_view source,
                  UserConfigAccessor user_config_accessor) {
    posthog_detail::listen_to_report_overruns();
    auto& state = posthog_detail::process_instance();
    std::lock_guard lock(state.mutex);
    if (state.instance) throw Error("Posthog endpoint already initialized.");
    auto client = posthog_detail::make_client(info, source);
    client->identify(info.user_config.user_id, {{"email", info.user_config.user_email}});
    state.instance = std::make_shared<const PosthogUserInstance>(PosthogUserInstance{
        .posthog_instance = std::move(client),
        .is_anonymous = false,
        .user_config_accessor = posthog_detail::accessor_or_info(std::move(user_config_accessor), info),
    });
}

void init_anonymous_posthog(const TelemetryInfo& info, std::string_view source,
                            UserConfigAccessor user_config_accessor) {
    posthog_detail::listen_to_report_overruns();
    auto& state = posthog_detail::process_instance();
    std::unique_lock lock(state.mutex);
    if (state.instance) {
        lock.unlock();
        log::error("Posthog endpoint already initialized");
        return;
    }
    state.instance = std::make_shared<const PosthogUserInstance>(PosthogUserInstance{
        .posthog_instance = posthog_detail::make_client(info, source),
        .is_anonymous = true,
        .user_config_accessor = posthog_detail::accessor_or_info(std::move(user_config_accessor), info),
        .initial_user_id = info.user_config.user_id,
    });
}

void identify_posthog_user(UserConfigAccessor user_config_accessor) {
    auto& state = posthog_detail::process_instance();
    std::unique_lock lock(state.mutex);
    if (!state.instance) {
        lock.unlock();
        log::error("Posthog endpoint not initialized");
        return;
    }
    if (!state.instance->is_anonymous) {
        lock.unlock();
        log::error("Posthog endpoint already identified with user");
        return;
    }
    if (!state.instance->initial_user_id) throw Error("Anonymous PosthogUser instance expected");
    const std::string initial_user_id = *state.instance->initial_user_id;
    auto known = std::make_shared<const PosthogUserInstance>(PosthogUserInstance{
        .posthog_instance = state.instance->posthog_instance,
        .is_anonymous = false,
        .user_config_accessor = std::move(user_config_accessor),
    });
    state.instance = known;
    lock.unlock();
    const UserConfig config = known->access_user_config();
    known->posthog_instance->identify(initial_user_id, {{"email", config.user_email}});
    known->posthog_instance->alias(config.user_id, initial_user_id);
    log::info("Associating identified user {} with current instance initial user {}", config.user_id,
              initial_user_id);
}

std::shared_ptr<const PosthogUserInstance> get_user_posthog_instance() {
    auto& state = posthog_detail::process_instance();
    std::lock_guard lock(state.mutex);
    return state.instance;
}

bool is_posthog_identified() {
    auto instance = get_user_posthog_instance();
    return instance && !instance->is_anonymous;
}

void posthog_context(const std::function<void(PosthogProtocol& client, const std::string& distinct_id)>& body,
                     std::shared_ptr<const PosthogUserInstance> instance) {
    if (!instance) instance = get_user_posthog_instance();
    if (!instance) throw Error("Posthog endpoint not initialized");
    try {
        const std::string distinct_id = instance->access_user_config().user_id;
        body(*instance->posthog_instance, distinct_id);
    } catch (...) {
        log_exception(std::current_exception(), "Error in logging to posthog");
    }
}

void shutdown_posthog() {
    if (auto instance = get_user_posthog_instance()) instance->posthog_instance->shutdown();
}

std::optional<TelemetryTaskInfo> get_telemetry_task_info_if_inside_container(
    const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    try {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return model_load_json<TelemetryTaskInfo>(text.str());
    } catch (...) {
        log_exception(std::current_exception(),
                      "Telemetry info file {telemetry_info_path} invalid, not initializing Posthog.",
                      fmt::arg("telemetry_info_path", path.string()));
        return std::nullopt;
    }
}

std::optional<std::string> get_original_git_repo_url_if_inside_container(const std::filesystem::path& path) {
    auto info = get_telemetry_task_info_if_inside_container(path);
    if (!info) return std::nullopt;
    return info->telemetry_project_info.original_git_repo_url;
}

void init_sentry(const TelemetryInfo& info) {
    if (is_running_within_a_test_tree()) {
        log::debug("Running under the test runner, not initializing Sentry.");
        return;
    }
    auto instance = get_user_posthog_instance();
    if (!instance) throw Error("Posthog endpoint not initialized");
    if (!is_consent_allowable(ConsentLevel::ERROR_REPORTING,
                              instance->access_user_config().privacy_settings())) {
        log::info("User has not consented to error reporting, not initializing Sentry.");
        return;
    }
    reporting::setup_sentry({
        .dsn = info.sentry_dsn,
        .release_id = info.drovanel_version,
        .is_error_reporting_enabled =
            [instance] { return instance->access_user_config().is_error_reporting_enabled; },
    });
}

void send_exception_to_posthog(const std::exception_ptr& exception) {
    emit_posthog_event(PosthogEventModel<PosthogExceptionPayload>{
        .name = DrovanelPosthogEvent::IRRECOVERABLE_EXCEPTION,
        .component = ProductComponent::CROSS_COMPONENT,
        .payload = get_exception_payload(exception),
    });
}

void flush_sentry_and_exit_program(int exit_code, std::string_view final_message) {
    if (auto client = reporting::get_sentry_client()) client->flush(std::chrono::seconds(2));
    shutdown_posthog();
    log::info(log::Message(final_message));
    std::_Exit(exit_code);
}

std::optional<reporting::Event> mirror_exception_to_posthog(reporting::Event event, reporting::Hint& hint) {
    const std::string level = event.value("level", "");
    if ((level != "error" && level != "fatal") || !hint.exc_info) return event;
    log::info("We are going to mirror this exception to posthog");
    json::Json properties = json::Json::object();
    properties["$exception_level"] = level;
    if (event.contains("event_id")) properties["sentry_event_id"] = event["event_id"];
    if (auto contexts = event.find("contexts");
        contexts != event.end() && contexts->contains("trace") && (*contexts)["trace"].contains("trace_id")) {
        properties["sentry_issue_id"] = (*contexts)["trace"]["trace_id"];
    }
    for (const char* key : {"tags", "release", "environment"}) {
        if (event.contains(key)) properties[key] = event[key];
    }
    if (auto entry = event.find("logentry"); entry != event.end() && entry->contains("message")) {
        properties["log_message"] = (*entry)["message"];
    }
    auto instance = get_user_posthog_instance();
    if (!instance) return event;
    try {
        const std::string user_id = instance->access_user_config().user_id;
        instance->posthog_instance->capture_exception(*hint.exc_info, user_id, properties);
        if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = json::Json::object();
        event["tags"]["posthog_exception_mirrored"] = "true";
        if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = json::Json::object();
        event["extra"]["posthog_user_id"] = user_id;
        event["extra"]["posthog_user_link"] =
            posthog_detail::application_host(instance->posthog_instance->host()) + "/persons/" + user_id;
    } catch (const std::exception& e) {
        log::debug("Failed to mirror exception to PostHog: {}", http::redact_url_credentials(e.what()));
    }
    return event;
}

void reset_posthog_for_testing() {
    std::shared_ptr<const PosthogUserInstance> instance;
    {
        auto& state = posthog_detail::process_instance();
        std::lock_guard lock(state.mutex);
        instance.swap(state.instance);
    }
    if (instance) instance->posthog_instance->shutdown();
}

void install_posthog_instance_for_testing(std::shared_ptr<const PosthogUserInstance> instance) {
    auto& state = posthog_detail::process_instance();
    std::lock_guard lock(state.mutex);
    state.instance = std::move(instance);
}

}  // namespace drovanel::analytics
