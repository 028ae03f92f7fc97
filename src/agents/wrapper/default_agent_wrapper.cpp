#include "agents/wrapper/default_agent_wrapper.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_warnings.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/artifacts.hpp"
#include "agents/common/state_files.hpp"
#include "agents/wrapper/agent_wrapper_events.hpp"
#include "core/analytics/posthog.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/agents/claude_code_layout.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace default_agent_wrapper_detail {

constexpr std::string_view kGitlabTokenSecretName = "GITLAB_TOKEN_FOR_USER_REPOS";
constexpr std::string_view kGitlabProjectUrlSecretName = "GITLAB_PROJECT_URL";
constexpr std::string_view kTemporarySuffix = ".tmp";
// What a stop request gives the agent to end.
constexpr double kStopTimeoutSeconds = 30.0;

void queue_all(Queue<AnyMessage>& queue, std::vector<AnyMessage> messages) {
    for (AnyMessage& message : messages) queue.put(std::move(message));
}

void queue_artifact(ArtifactType artifact_name, Environment& environment, const std::string& source_branch,
                    Queue<AnyMessage>& queue, const TaskID& task_id) {
    queue_all(queue, get_file_artifact_messages(artifact_name, environment, source_branch, task_id));
}

std::string message_text(const AnyMessage& message) {
    return message.dump({}).dump();
}

// A subagent's file name stays below the agents folder: relative, every part a real name.
bool is_safe_relative_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    while (true) {
        const std::size_t end = std::min(name.find('/'), name.size());
        const std::string_view part = name.substr(0, end);
        if (part.empty() || part == "..") return false;
        if (end == name.size()) return true;
        name.remove_prefix(end + 1);
    }
}

}  // namespace default_agent_wrapper_detail

namespace detail = default_agent_wrapper_detail;

DefaultAgentWrapper::DefaultAgentWrapper(DefaultAgentWrapperFields fields)
    : environment(fields.environment),
      task_id(std::move(fields.task_id)),
      in_testing(fields.in_testing),
      system_prompt(std::move(fields.system_prompt)),
      source_branch(std::move(fields.source_branch)),
      task_branch(std::move(fields.task_branch)) {}

DefaultAgentWrapper::~DefaultAgentWrapper() {
    if (terminal_manager_) terminal_manager_->stop();
}

AgentProcessManagerFields DefaultAgentWrapper::process_manager_fields() {
    return {.environment = environment,
            .task_id = task_id,
            .secrets = secrets_,
            .output_queue = output_message_queue_,
            .system_prompt = system_prompt,
            .source_branch = source_branch,
            .task_branch = task_branch,
            .handle_user_message =
                [this](const AnyMessage& message, const std::function<void()>& body) {
                    handle_user_message(message, body);
                },
            // What the agent's poll reports for a failed message thread, set at once to wake the runner.
            .on_failure = [this] { set_exit_code(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION); }};
}

void DefaultAgentWrapper::start(
    const std::map<std::string, Secret>& secrets,
    std::function<std::optional<AnthropicCredentials>()> get_anthropic_credentials) {
    secrets_->assign(secrets);
    // A restarted agent gets the mirror credentials last pushed to its environment.
    if (const auto token = get_state_file_contents(environment, GITLAB_TOKEN_STATE_FILE);
        token && !token->empty()) {
        secrets_->set(std::string(detail::kGitlabTokenSecretName), Secret(*token));
    }
    if (const auto url = get_state_file_contents(environment, GITLAB_PROJECT_URL_STATE_FILE);
        url && !url->empty()) {
        secrets_->set(std::string(detail::kGitlabProjectUrlSecretName), Secret(*url));
    }
    get_anthropic_credentials_ = std::move(get_anthropic_credentials);
    const std::optional<AnthropicCredentials> credentials = current_anthropic_credentials();
    if (in_testing && credentials) do_initialize_for_testing(*credentials);
    do_load_credentials(credentials);
    removed_message_ids_ = read_removed_message_ids();
    stream_token_and_cost_info(environment, source_branch, output_message_queue_, task_id);
    log::info("Starting a default agent, updating artifacts");
    queue_diff_artifact();
    terminal_manager_ = std::make_unique<TerminalManager>(
        environment, secrets_->copy(), output_message_queue_, std::string(TTYD_SERVER_NAME));
    do_start();
}

std::vector<AnyMessage> DefaultAgentWrapper::pop_messages() {
    std::vector<AnyMessage> messages;
    while (auto message = output_message_queue_.get_nowait()) messages.push_back(std::move(*message));
    return messages;
}

std::optional<int> DefaultAgentWrapper::poll() {
    return exit_code_.load();
}

void DefaultAgentWrapper::terminate(double force_kill_seconds) {
    if (terminal_manager_) terminal_manager_->stop();
    do_terminate(force_kill_seconds);
}

bool DefaultAgentWrapper::is_removed(const AgentMessageID& message_id) const {
    return removed_message_ids_.contains(std::string(message_id.suffix()));
}

std::optional<AnthropicCredentials> DefaultAgentWrapper::current_anthropic_credentials() const {
    if (!get_anthropic_credentials_) return std::nullopt;
    return get_anthropic_credentials_();
}

void DefaultAgentWrapper::queue_diff_artifact() {
    detail::queue_artifact(ArtifactType::DIFF, environment, source_branch, output_message_queue_, task_id);
}

void DefaultAgentWrapper::handle_user_message(const AnyMessage& message, const std::function<void()>& body) {
    const AgentMessageID request_id = message.base().message_id;
    RequestStartedAgentMessage started;
    started.request_id = request_id;
    output_message_queue_.put(started);
    try {
        body();
    } catch (const AgentClientError& error) {
        // The exit codes first: a transient error that ended in a signal still counts as stopped.
        bool is_stopping = false;
        if (error.exit_code() == AGENT_EXIT_CODE_FROM_SIGTERM) {
            set_exit_code(AGENT_EXIT_CODE_FROM_SIGTERM);
            log::info("Received SIGTERM, likely due to shutdown, no need to log further");
            is_stopping = true;
        } else if (error.exit_code() == AGENT_EXIT_CODE_FROM_SIGINT) {
            set_exit_code(AGENT_EXIT_CODE_FROM_SIGINT);
            log::info("Received SIGINT, likely due to controlled shutdown, no need to log further");
            is_stopping = true;
        } else if (dynamic_cast<const AgentTransientError*>(&error) != nullptr) {
            analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::PosthogExceptionPayload>{
                .name = analytics::DrovanelPosthogEvent::CLAUDE_TRANSIENT_ERROR,
                .component = analytics::ProductComponent::CLAUDE_CODE,
                .task_id = task_id.str(),
                .payload = analytics::get_exception_payload(std::current_exception()),
            });
        } else {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Non-transient AgentClientError with exit code {} handling user message '{}'",
                          error.exit_code() ? std::to_string(*error.exit_code()) : std::string("None"),
                          detail::message_text(message));
        }
        output_message_queue_.put(
            serialize_agent_wrapper_error(std::current_exception(), message, is_stopping));
        return;
    } catch (const std::exception&) {
        log_exception(std::current_exception(), "Error handling user message: {}",
                      detail::message_text(message));
        output_message_queue_.put(serialize_agent_wrapper_error(std::current_exception(), message, false));
        throw;
    }
    RequestSuccessAgentMessage success;
    success.request_id = request_id;
    output_message_queue_.put(success);
}

void DefaultAgentWrapper::push_message(const AnyMessage& message) {
    if (is_user_message(message)) emit_posthog_event_for_user_message(task_id, message);
    if (do_push_message(message)) return;

    if (const auto* removal = message.get_if<RemoveQueuedMessageUserMessage>()) {
        handle_user_message(message, [&] { remove_queued_message(*removal); });
    } else if (message.holds<LocalSyncUpdateCompletedMessage>() ||
               message.holds<ManualSyncMergeIntoAgentAttemptedMessage>()) {
        log::info("Received local sync update message, updating artifacts");
        queue_diff_artifact();
    } else if (const auto* commit = message.get_if<GitCommitAndPushUserMessage>()) {
        handle_user_message(message, [&] {
            on_git_user_message(
                environment,
                commit_and_push_command(task_branch, commit->commit_message.value_or(""), commit->is_pushing),
                source_branch, output_message_queue_, task_id, {.is_retry_safe = false});
        });
    } else if (message.holds<GitPullUserMessage>()) {
        handle_user_message(message, [&] {
            on_git_user_message(environment, {"git", "pull"}, source_branch, output_message_queue_, task_id);
        });
    } else if (message.holds<StopAgentUserMessage>()) {
        stop_agent(message);
    } else if (const auto* user_configuration = message.get_if<SetUserConfigurationDataUserMessage>()) {
        set_user_configuration(*user_configuration);
    } else if (const auto* project_configuration = message.get_if<SetProjectConfigurationDataUserMessage>()) {
        set_project_configuration(*project_configuration);
    } else if (const auto* feedback = message.get_if<MessageFeedbackUserMessage>()) {
        log::info("Message feedback received for message {}",
                  feedback->feedback_message_id ? feedback->feedback_message_id->str() : std::string("None"));
    }
}

void DefaultAgentWrapper::remove_queued_message(const RemoveQueuedMessageUserMessage& message) {
    if (!message.target_message_id) {
        output_message_queue_.put(
            get_warning_message("The removal request names no message to remove", nullptr, task_id));
        return;
    }
    removed_message_ids_.insert(std::string(message.target_message_id->suffix()));
    json::Json ids = json::Json::array();
    for (const std::string& id : removed_message_ids_) ids.push_back(id);
    environment.write_atomically(state_file_path(REMOVED_MESSAGE_IDS_STATE_FILE), detail::kTemporarySuffix,
                                 ids.dump());
    log::info("Removed message id: {}", *message.target_message_id);
    RemoveQueuedMessageAgentMessage removed;
    removed.removed_message_id = *message.target_message_id;
    output_message_queue_.put(removed);
}

void DefaultAgentWrapper::stop_agent(const AnyMessage& message) {
    log::info("Stopping agent");
    handle_user_message(message, [&] {
        terminate(detail::kStopTimeoutSeconds);
        set_exit_code(AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT);
    });
    log::info("Finished stopping agent");
}

void DefaultAgentWrapper::set_user_configuration(const SetUserConfigurationDataUserMessage& message) {
    log::info("User configuration message received");
    if (message.anthropic_credentials) do_load_credentials(message.anthropic_credentials);
    const std::string claude_folder =
        fmt::format("{}/{}", environment.get_container_user_home_directory(), CLAUDE_DIRECTORY);
    if (message.claude_global_settings) {
        environment.write_atomically(fmt::format("{}/{}", claude_folder, CLAUDE_GLOBAL_SETTINGS_FILENAME),
                                     detail::kTemporarySuffix, message.claude_global_settings->dump(2));
    }
    if (message.claude_global_subagents) {
        for (const auto& [file_name, text] : *message.claude_global_subagents) {
            if (!detail::is_safe_relative_name(file_name)) {
                output_message_queue_.put(get_warning_message(
                    fmt::format("Skipped the subagent file {}: its name must stay inside the agents folder",
                                quoted_literal(file_name)),
                    nullptr, task_id));
                continue;
            }
            environment.write_atomically(
                fmt::format("{}/{}/{}", claude_folder, SUBAGENTS_DIRECTORY, file_name),
                detail::kTemporarySuffix, text);
        }
    }
}

void DefaultAgentWrapper::set_project_configuration(const SetProjectConfigurationDataUserMessage& message) {
    log::info("Project configuration message received");
    // The token's file is its owner's alone from the start: the temporary file is made so before
    // the token goes in, and the move keeps its mode.
    const std::string token_path = state_file_path(GITLAB_TOKEN_STATE_FILE);
    const std::string temporary_token_path = token_path + std::string(detail::kTemporarySuffix);
    environment.run_process_to_completion(
        {"sh", "-c", "rm -f -- \"$1\" && umask 077 && : > \"$1\"", "sh", temporary_token_path});
    environment.write_atomically(token_path, detail::kTemporarySuffix, message.gitlab_token.unwrap());
    environment.write_atomically(state_file_path(GITLAB_PROJECT_URL_STATE_FILE), detail::kTemporarySuffix,
                                 message.gitlab_url);
    if (message.claude_workspace_settings) {
        environment.write_atomically(fmt::format("{}/{}/{}", environment.get_workspace_path(),
                                                 CLAUDE_DIRECTORY, CLAUDE_LOCAL_SETTINGS_FILENAME),
                                     detail::kTemporarySuffix, message.claude_workspace_settings->dump(2));
    }
}

std::set<std::string> DefaultAgentWrapper::read_removed_message_ids() {
    const auto contents = get_state_file_contents(environment, REMOVED_MESSAGE_IDS_STATE_FILE);
    if (!contents) return {};
    try {
        const json::Json ids = json::Json::parse(*contents);
        return ids.get<std::set<std::string>>();
    } catch (const std::exception&) {
        output_message_queue_.put(
            get_warning_message("Could not read the removed message ids; no queued message counts as removed",
                                std::current_exception(), task_id));
        return {};
    }
}

std::string DefaultAgentWrapper::state_file_path(std::string_view name) const {
    return fmt::format("{}/{}", environment.get_state_path(), name);
}

std::vector<std::string> commit_and_push_command(const std::string& task_branch,
                                                 const std::string& commit_message, bool is_pushing) {
    const std::string branch = shell_quote(task_branch);
    std::string script = fmt::format(
        "if [ \"$(git branch --show-current)\" != {} ]; then echo {}; exit 1; fi && git add . && git commit "
        "-m {} "
        "--trailer {}",
        branch, shell_quote("Error: Current branch is not " + task_branch), shell_quote(commit_message),
        shell_quote(kCoAuthorTrailer));
    if (is_pushing) script += " && git push drovanel";
    return {"bash", "-c", script};
}

void on_git_user_message(Environment& environment, const std::vector<std::string>& command,
                         const std::string& source_branch, Queue<AnyMessage>& queue, const TaskID& task_id,
                         const GitUserCommandOptions& options) {
    log::info("Running git command: {}", fmt::join(command, " "));
    try {
        run_git_command_in_environment(environment, command,
                                       {.timeout = options.timeout,
                                        .cwd = environment.get_workspace_path(),
                                        .is_retry_safe = options.is_retry_safe,
                                        .sleeper = options.sleeper});
    } catch (const GitCommandFailure& failure) {
        queue.put(
            get_warning_message(fmt::format("Failed to run git command {} - stderr: {}",
                                            git_command_detail::command_list_text(command), failure.stderr()),
                                std::current_exception(), task_id));
    } catch (const ProcessWaitTimeoutError& timed_out) {
        queue.put(get_warning_message(
            fmt::format("Failed to run git command {} - stderr: {}",
                        git_command_detail::command_list_text(command), timed_out.stderr()),
            std::current_exception(), task_id));
    }
    log::info("Received git user message, updating artifacts");
    default_agent_wrapper_detail::queue_artifact(ArtifactType::DIFF, environment, source_branch, queue,
                                                 task_id);
}

AnyMessage serialize_agent_wrapper_error(const std::exception_ptr& error, const AnyMessage& message,
                                         bool is_stopping) {
    if (is_stopping) {
        RequestStoppedAgentMessage stopped;
        stopped.request_id = message.base().message_id;
        stopped.error = serialize_exception_for_message(error);
        return stopped;
    }
    RequestFailureAgentMessage failure;
    failure.request_id = message.base().message_id;
    failure.error = serialize_exception_for_message(error);
    return failure;
}

void stream_token_and_cost_info(Environment& environment, const std::string& source_branch,
                                Queue<AnyMessage>& queue, const TaskID& task_id) {
    default_agent_wrapper_detail::queue_artifact(ArtifactType::USAGE, environment, source_branch, queue,
                                                 task_id);
}

}  // namespace drovanel
