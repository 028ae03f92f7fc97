#pragma once

// The analytics vocabulary: event names, product components, user actions, and the event record
// whose every field declares the consent it needs.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/consent.hpp"
#include "core/models/enum.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel::analytics {

// Event names, in their fixed order. A value is its name in lower case and never changes once
// released; members no longer emitted stay.
#define DROVANEL_POSTHOG_EVENTS(X)                                                                    \
    X(TEST_EVENT, "test_event")                                                                       \
    X(ONBOARDING_INITIALIZATION, "onboarding_initialization")                                         \
    X(ONBOARDING_CONFIGURATION_WIZARD, "onboarding_configuration_wizard")                             \
    X(ONBOARDING_EMAIL_CONFIRMATION, "onboarding_email_confirmation")                                 \
    X(ONBOARDING_TELEMETRY_CONSENT, "onboarding_telemetry_consent")                                   \
    X(ONBOARDING_STARTUP_CHECKS, "onboarding_startup_checks")                                         \
    X(ONBOARDING_USER_CONFIG_SETTINGS, "onboarding_user_config_settings")                             \
    X(ONBOARDING_USER_CONFIG_SETTINGS_LOADED, "onboarding_user_config_settings_loaded")               \
    X(ONBOARDING_COMPLETED, "onboarding_completed")                                                   \
    X(ONBOARDING_ANTHROPIC_API_KEY_SET, "onboarding_anthropic_api_key_set")                           \
    X(ONBOARDING_ANTHROPIC_CREDENTIALS_EXIST, "onboarding_anthropic_credentials_exist")               \
    X(ONBOARDING_ANTHROPIC_OAUTH_STARTED, "onboarding_anthropic_oauth_started")                       \
    X(ONBOARDING_ANTHROPIC_OAUTH_CANCELLED, "onboarding_anthropic_oauth_cancelled")                   \
    X(ONBOARDING_ANTHROPIC_AUTHORIZED, "onboarding_anthropic_authorized")                             \
    X(ONBOARDING_DOCKER_INSTALLED, "onboarding_docker_installed")                                     \
    X(ONBOARDING_DOCKER_STARTED, "onboarding_docker_started")                                         \
    X(ONBOARDING_GIT_INSTALLED, "onboarding_git_installed")                                           \
    X(STARTUP_REMOTE_URL, "startup_remote_url")                                                       \
    X(DESKTOP_BACKEND_STARTED, "desktop_backend_started")                                             \
    X(USER_CONFIG_SETTINGS_EDITED, "user_config_settings_edited")                                     \
    X(TASK_PREDICT_BRANCH_NAME, "task_predict_branch_name")                                           \
    X(TASK_START_MESSAGE, "task_start_message")                                                       \
    X(TASK_START_REQUESTED, "task_start_requested")                                                   \
    X(TASK_FORK_REQUESTED, "task_fork_requested")                                                     \
    X(TASK_RUN_TASK_STARTED, "task_run_task_started")                                                 \
    X(TASK_USER_MESSAGE, "task_user_message")                                                         \
    X(TASK_USER_COMMAND, "task_user_command")                                                         \
    X(TASK_USER_FEEDBACK, "task_user_feedback")                                                       \
    X(ENVIRONMENT_SETUP_REUSED_EXISTING_ENVIRONMENT, "environment_setup_reused_existing_environment") \
    X(ENVIRONMENT_SETUP_FAILED_TO_REUSE_EXISTING_ENVIRONMENT,                                         \
      "environment_setup_failed_to_reuse_existing_environment")                                       \
    X(ENVIRONMENT_SETUP_IMAGE_CREATION_STARTED, "environment_setup_image_creation_started")           \
    X(ENVIRONMENT_SETUP_USING_EXISTING_IMAGE, "environment_setup_using_existing_image")               \
    X(ENVIRONMENT_SETUP_IMAGE_CREATION_FINISHED, "environment_setup_image_creation_finished")         \
    X(ENVIRONMENT_SETUP_IMAGE_ENSURED, "environment_setup_image_ensured")                             \
    X(ENVIRONMENT_SETUP_HARD_OVERWROTE_WORKSPACE, "environment_setup_hard_overwrote_workspace")       \
    X(ENVIRONMENT_SETUP_DOCKER_CONTROL_PLANE_ALREADY_DOWNLOADED,                                      \
      "environment_setup_docker_control_plane_already_downloaded")                                    \
    X(ENVIRONMENT_SETUP_DOCKER_CONTROL_PLANE_DOWNLOAD_FINISHED,                                       \
      "environment_setup_docker_control_plane_download_finished")                                     \
    X(ENVIRONMENT_SETUP_WAITING_FOR_CONTROL_PLANE_SETUP,                                              \
      "environment_setup_waiting_for_control_plane_setup")                                            \
    X(ENVIRONMENT_SETUP_DOCKER_STARTED_EXISTING_CONTAINER,                                            \
      "environment_setup_docker_started_existing_container")                                          \
    X(ENVIRONMENT_SETUP_DOCKER_CONTAINER_CREATED, "environment_setup_docker_container_created")       \
    X(ENVIRONMENT_SETUP_DOCKER_CONTAINER_FINISHED_SETUP,                                              \
      "environment_setup_docker_container_finished_setup")                                            \
    X(ENVIRONMENT_SETUP_REPO_ARCHIVE_CREATED, "environment_setup_repo_archive_created")               \
    X(ENVIRONMENT_SETUP_IMAGE_CREATED, "environment_setup_image_created")                             \
    X(ENVIRONMENT_SETUP_LOCAL_DOCKERFILE_BUILT, "environment_setup_local_dockerfile_built")           \
    X(ENVIRONMENT_SETUP_FELL_BACK_TO_DEFAULT_DEVCONTAINER,                                            \
      "environment_setup_fell_back_to_default_devcontainer")                                          \
    X(ENVIRONMENT_SETUP_WRAPPER_DOCKERFILE_BUILT, "environment_setup_wrapper_dockerfile_built")       \
    X(TOOL_READINESS_EVENT_COMPLETED, "tool_readiness_event_completed")                               \
    X(AGENT_TASK_ENVIRONMENT_SETUP_FINISHED, "agent_task_environment_setup_finished")                 \
    X(AGENT_TASK_GIT_SETUP_FINALIZED, "agent_task_git_setup_finalized")                               \
    X(AGENT_TASK_RUNNING_IN_ENVIRONMENT, "agent_task_running_in_environment")                         \
    X(AGENT_TASK_RECEIVED_FIRST_TOKEN_FROM_AGENT, "agent_task_received_first_token_from_agent")       \
    X(FIX_ISSUE_SELECT, "fix_issue_select")                                                           \
    X(AGENT_INIT, "agent_init")                                                                       \
    X(AGENT_ASSISTANT_MESSAGE, "agent_assistant_message")                                             \
    X(AGENT_TOOL_RESULT, "agent_tool_result")                                                         \
    X(AGENT_SESSION_END, "agent_session_end")                                                         \
    X(USER_CHAT_INPUT, "user_chat_input")                                                             \
    X(USER_COMMAND_INPUT, "user_command_input")                                                       \
    X(USER_WRITE_FILE, "user_write_file")                                                             \
    X(USER_STOP_AGENT, "user_stop_agent")                                                             \
    X(USER_INTERRUPT_PROCESS, "user_interrupt_process")                                               \
    X(USER_FORK_AGENT, "user_fork_agent")                                                             \
    X(USER_REMOVE_QUEUED_MESSAGE, "user_remove_queued_message")                                       \
    X(USER_GIT_COMMIT_AND_PUSH, "user_git_commit_and_push")                                           \
    X(USER_GIT_PULL, "user_git_pull")                                                                 \
    X(USER_COMPACT_TASK_MESSAGE, "user_compact_task_message")                                         \
    X(USER_CONFIGURATION_DATA, "user_configuration_data")                                             \
    X(PROJECT_CONFIGURATION_DATA, "project_configuration_data")                                       \
    X(COMPACTION_SUCCESS, "compaction_success")                                                       \
    X(CHECK_STARTED, "check_started")                                                                 \
    X(USER_STOP_CHECK_MESSAGE, "user_stop_check_message")                                             \
    X(USER_RESTART_CHECK_MESSAGE, "user_restart_check_message")                                       \
    X(LOCAL_SYNC_SETUP_STARTED, "local_sync_setup_started")                                           \
    X(LOCAL_SYNC_SETUP_AND_ENABLED, "local_sync_setup_and_enabled")                                   \
    X(LOCAL_SYNC_UPDATE_PENDING, "local_sync_update_pending")                                         \
    X(LOCAL_SYNC_UPDATE_COMPLETED, "local_sync_update_completed")                                     \
    X(LOCAL_SYNC_UPDATE_PAUSED, "local_sync_update_paused")                                           \
    X(LOCAL_SYNC_DISABLED, "local_sync_disabled")                                                     \
    X(MANUAL_SYNC_MERGE_INTO_USER_ATTEMPTED, "manual_sync_merge_into_user_attempted")                 \
    X(MANUAL_SYNC_MERGE_INTO_AGENT_ATTEMPTED, "manual_sync_merge_into_agent_attempted")               \
    X(RUNNER_RESUME_USER_MESSAGE, "runner_resume_user_message")                                       \
    X(WARNING_AGENT_MESSAGE, "warning_agent_message")                                                 \
    X(CLAUDE_COMMAND, "claude_command")                                                               \
    X(TELVO_VERIFY_CALLED, "telvo_verify_called")                                                     \
    X(TRIMMED_TELVO_VERIFY_CALLED, "trimmed_telvo_verify_called")                                     \
    X(TELVO_CLI_START, "telvo_cli_start")                                                             \
    X(TELVO_CLI_CHECK_INITIATED, "telvo_cli_check_initiated")                                         \
    X(LOGIN_INITIATED, "login_initiated")                                                             \
    X(LOGIN_SUCCEEDED, "login_succeeded")                                                             \
    X(DB_WRITE, "db_write")                                                                           \
    X(RUNTIME_MEASUREMENT, "runtime_measurement")                                                     \
    X(IMAGE_INFORMATION, "image_information")                                                         \
    X(IRRECOVERABLE_EXCEPTION, "irrecoverable_exception")                                             \
    X(SENTRY_EXCEPTION_DATA_COLLECTION_TOO_SLOW, "sentry_exception_data_collection_too_slow")         \
    X(CLAUDE_TRANSIENT_ERROR, "claude_transient_error")

enum class DrovanelPosthogEvent {
#define DROVANEL_POSTHOG_EVENT_MEMBER(name, value) name,
    DROVANEL_POSTHOG_EVENTS(DROVANEL_POSTHOG_EVENT_MEMBER)
#undef DROVANEL_POSTHOG_EVENT_MEMBER
};

inline constexpr std::array<std::string_view, 95> kDrovanelPosthogEventValues = {
#define DROVANEL_POSTHOG_EVENT_VALUE(name, value) value,
    DROVANEL_POSTHOG_EVENTS(DROVANEL_POSTHOG_EVENT_VALUE)
#undef DROVANEL_POSTHOG_EVENT_VALUE
};

inline constexpr std::array<std::string_view, 95> kDrovanelPosthogEventNames = {
#define DROVANEL_POSTHOG_EVENT_NAME(name, value) #name,
    DROVANEL_POSTHOG_EVENTS(DROVANEL_POSTHOG_EVENT_NAME)
#undef DROVANEL_POSTHOG_EVENT_NAME
};

// "desktop_backend_started"
constexpr std::string_view posthog_event_value(DrovanelPosthogEvent event) {
    return kDrovanelPosthogEventValues.at(static_cast<std::size_t>(event));
}
std::optional<DrovanelPosthogEvent> parse_posthog_event(std::string_view value);

enum class ProductComponent {
    AGENT_TASK,
    CHECKS,
    TASK,
    ONBOARDING,
    STARTUP,
    ENVIRONMENT_SETUP,
    FIX,
    CLAUDE_CODE,
    TELVO_VERIFY,
    TELVO_CLI,
    AUTH,
    DATABASE,
    LOCAL_SYNC,
    MANUAL_SYNC,
    CROSS_COMPONENT,
    CONFIGURATION,
};
BOOST_DESCRIBE_ENUM(ProductComponent, AGENT_TASK, CHECKS, TASK, ONBOARDING, STARTUP, ENVIRONMENT_SETUP, FIX,
                    CLAUDE_CODE, TELVO_VERIFY, TELVO_CLI, AUTH, DATABASE, LOCAL_SYNC, MANUAL_SYNC,
                    CROSS_COMPONENT, CONFIGURATION)

enum class UserAction { CLICKED, CALLED };
BOOST_DESCRIBE_ENUM(UserAction, CLICKED, CALLED)

// The value of a component or action: its name in lower case ("cross_component").
std::string lower_case_value(std::string_view name);

// An event without data.
struct NoPayload {
    bool operator==(const NoPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(NoPayload, (), ())

// One analytics event. `payload` is filtered field by field; `action` and `task_id` need product
// analytics consent, and an event carrying an action is not sent at all without it.
template <PosthogEventPayload Payload = NoPayload>
struct PosthogEventModel {
    static constexpr FieldConsent consent_fields[] = {
        without_consent("name", "the event"),
        without_consent("component", "the product component"),
        with_consent("action", ConsentLevel::PRODUCT_ANALYTICS, "what the user did"),
        with_consent("task_id", ConsentLevel::PRODUCT_ANALYTICS, "the task, for task-specific events"),
        without_consent("payload", "the event's data, filtered field by field"),
    };

    DrovanelPosthogEvent name = DrovanelPosthogEvent::TEST_EVENT;
    ProductComponent component = ProductComponent::CROSS_COMPONENT;
    std::optional<UserAction> action;
    std::optional<std::string> task_id;
    std::optional<Payload> payload;

    BOOST_DESCRIBE_CLASS(PosthogEventModel, (), (name, component, action, task_id, payload), (), ())
};

// The exception side of a report, for analytics; needs error-reporting consent.
struct PosthogExceptionPayload {
    static constexpr FieldConsent consent_fields[] = {
        with_consent("exception_name", ConsentLevel::ERROR_REPORTING, "the exception's type name"),
        with_consent("exception_value", ConsentLevel::ERROR_REPORTING, "the exception's text"),
        with_consent("exception_traceback", ConsentLevel::ERROR_REPORTING,
                     "the full formatted traceback, type and text included"),
    };
    std::optional<std::string> exception_name;
    std::optional<std::string> exception_value;
    std::optional<std::string> exception_traceback;
    bool operator==(const PosthogExceptionPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(PosthogExceptionPayload, (), (exception_name, exception_value, exception_traceback))
DROVANEL_POSTHOG_PAYLOAD(PosthogExceptionPayload);

PosthogExceptionPayload get_exception_payload(const std::exception_ptr& exception);

}  // namespace drovanel::analytics

namespace drovanel::json {

template <>
struct Traits<analytics::DrovanelPosthogEvent> {
    static Json dump(const analytics::DrovanelPosthogEvent& value, const DumpOptions& options);
    static analytics::DrovanelPosthogEvent load(const Json& json, LoadContext& context);
};

template <>
struct Traits<analytics::ProductComponent> {
    static Json dump(const analytics::ProductComponent& value, const DumpOptions& options);
    static analytics::ProductComponent load(const Json& json, LoadContext& context);
};

template <>
struct Traits<analytics::UserAction> {
    static Json dump(const analytics::UserAction& value, const DumpOptions& options);
    static analytics::UserAction load(const Json& json, LoadContext& context);
};

}  // namespace drovanel::json
