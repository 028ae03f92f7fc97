#include "task_runs/run/run_agent_task.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/claude_code/claude_code_agent.hpp"
#include "agents/codex/codex_agent.hpp"
#include "agents/hello/hello_agent.hpp"
#include "agents/wrapper/agent_wrapper_events.hpp"
#include "core/analytics/posthog.hpp"
#include "core/concurrency/concurrency_errors.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/primitives/shutting_down.hpp"
#include "core/processes/process_errors.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/threads/events.hpp"
#include "core/utils/process_env.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/config_service.hpp"
#include "task_checks/check_process_controller.hpp"
#include "task_runs/setup/agent_task_setup.hpp"

namespace drovanel {

namespace run_agent_task_detail {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double now(const RunLoopLimits& limits) {
    return limits.clock ? limits.clock() : steady_seconds();
}

void emit_agent_task_event(analytics::DrovanelPosthogEvent name, const TaskID& task_id) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::NoPayload>{
        .name = name,
        .component = analytics::ProductComponent::AGENT_TASK,
        .task_id = task_id.str(),
        .payload = analytics::NoPayload{},
    });
}

void create_in_own_transaction(const ServiceCollectionForTask& services, const TaskID& task_id,
                               const AnyMessage& message) {
    services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        services.task_service->create_message(message, task_id, transaction);
    });
}

bool is_persistent_user_message(const AnyMessage& message) {
    return is_member_of<PersistentUserMessageUnion>(message);
}

// The ephemeral completion is listed among the agent's stored kinds, but is never stored.
bool is_persistent_agent_message(const AnyMessage& message) {
    return is_member_of<PersistentAgentMessageUnion>(message) &&
           !message.holds<EphemeralRequestCompleteAgentMessage>();
}

std::optional<AgentMessageID> completed_request_id(const AnyMessage& message) {
    return message.visit([]<class T>(const T& value) -> std::optional<AgentMessageID> {
        if constexpr (std::derived_from<T, PersistentRequestCompleteAgentMessage>) {
            return value.request_id;
        } else {
            return std::nullopt;
        }
    });
}

// The exit code of a request stopped by SIGTERM or SIGINT; absent for anything else, including a
// stored error whose class cannot be rebuilt.
std::optional<int> killed_request_exit_code(const AnyMessage& message) {
    const auto* stopped = message.get_if<RequestStoppedAgentMessage>();
    if (stopped == nullptr || !stopped->error) return std::nullopt;
    std::exception_ptr rebuilt;
    try {
        rebuilt = stopped->error->construct_instance();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto* client_error = exception_cast<AgentClientError>(rebuilt);
    if (client_error == nullptr || !client_error->exit_code()) return std::nullopt;
    const int exit_code = *client_error->exit_code();
    if (exit_code == AGENT_EXIT_CODE_FROM_SIGTERM || exit_code == AGENT_EXIT_CODE_FROM_SIGINT)
        return exit_code;
    return std::nullopt;
}

// One plain path component: what the artifact store accepts as a file name.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string cut_error_text(std::string_view text) {
    return maybe_truncate_middle(text, kRunnerErrorTextLength);
}

// The serialised error with its text arguments cut in the middle.
SerializedException serialize_for_runner_message(const std::exception_ptr& error) {
    SerializedException serialized = SerializedException::build_with_caller_stack(error);
    for (SerializedArg& arg : serialized.args) {
        if (!arg.is_exception() && arg.value().is_string()) {
            arg = SerializedArg(json::Json(cut_error_text(arg.value().get<std::string>())));
        }
    }
    return serialized;
}

// The URL of the task's full terminal output when that artifact file exists.
std::optional<std::string> full_output_url(const Task& task, const ServiceCollectionForTask& services) {
    try {
        const std::string url =
            services.task_service->get_artifact_file_url(task.object_id, TMUX_OUTPUT_ARTIFACT_NAME);
        constexpr std::string_view prefix = "file://";
        const std::string_view path =
            std::string_view(url).starts_with(prefix) ? std::string_view(url).substr(prefix.size()) : url;
        if (std::filesystem::exists(std::filesystem::path(path))) return url;
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to find the full output of task {}", task.object_id);
    }
    return std::nullopt;
}

std::string with_logs_link(std::string text, const std::optional<std::string>& url) {
    if (url) text += "\n\nSee full logs: " + *url;
    return text;
}

// A post-commit callback whose failure is logged: the messages it belongs to are committed.
std::function<void()> logged_callback(std::function<void()> callback) {
    return [callback = std::move(callback)] {
        try {
            callback();
        } catch (const std::exception&) {
            log_exception(std::current_exception(), ExceptionPriority::MEDIUM_PRIORITY,
                          "Failed to store an artifact file");
        }
    };
}

void store_current_state(TaskAndDataModelTransaction& transaction, const TaskID& task_id,
                         const AgentTaskStateV1& state) {
    std::optional<Task> stored = transaction.get_task(task_id);
    if (!stored) throw AssertionError("Task must exist in the database");
    stored->current_state = state;
    transaction.upsert_task(*stored);
}

// Everything one run of the loop keeps.
class RunLoop {
  public:
    RunLoop(RunLoopInput input, const RunAgentTaskOptions& options)
        : input_(std::move(input)),
          options_(options),
          task_(input_.task),
          services_(input_.services),
          environment_(input_.environment),
          task_state_(input_.task_state),
          last_processed_input_message_id_(task_state_.last_processed_message_id) {}

    std::optional<TaskTransactionCallback> run();

  private:
    double now() const { return run_agent_task_detail::now(options_.limits); }
    void pre_process();
    std::optional<TaskTransactionCallback> loop(CheckProcessController& controller);
    void _send_user_input_message(const AnyMessage& message, CheckProcessController& controller);
    AgentTaskStateV1 _update_task_state(bool is_turn_finished);
    std::optional<TaskTransactionCallback> _handle_completed_agent(int exit_code, bool is_dirty);
    std::vector<AnyMessage> _get_input_messages();
    void check_health();
    bool is_shutting_down() const {
        return environment_.concurrency_group().is_shutting_down() || drovanel::is_shutting_down();
    }

    RunLoopInput input_;
    const RunAgentTaskOptions& options_;
    const Task& task_;
    ServiceCollectionForTask& services_;
    Environment& environment_;
    AgentTaskStateV1 task_state_;

    std::unique_ptr<Agent> agent_;
    SecretsByName secrets_;
    std::optional<AnyMessage> request_in_flight_;
    std::deque<AnyMessage> waiting_requests_;
    std::optional<AgentMessageID> last_processed_input_message_id_;
    std::optional<AgentMessageID> last_user_chat_message_id_;
    std::vector<AnyMessage> persistent_message_history_;
    SnapshotByMessageID snapshot_by_user_message_id_;
    std::optional<double> soft_stop_started_;
    std::optional<double> last_local_sync_change_;
    bool has_seen_first_agent_message_ = false;
    TurnChecks turn_checks_;
    double started_ = 0.0;
    // Readable while the input queue holds messages or the agent has output or has finished.
    std::vector<int> wake_descriptors_;
};

std::optional<TaskTransactionCallback> RunLoop::run() {
    started_ = now();
    emit_agent_task_event(analytics::DrovanelPosthogEvent::AGENT_TASK_RUNNING_IN_ENVIRONMENT,
                          task_.object_id);
    CheckProcessController controller(
        InfoFromDrovanelForChecks{.task_id = task_.object_id,
                                  .project_id = task_.project_id,
                                  .source_branch = input_.task_data.initial_branch},
        // The controller shares the environment the set-up owns.
        std::shared_ptr<Environment>(std::shared_ptr<Environment>(), &environment_), services_,
        std::string(AGENT_DATA_PATH));
    log_runtime("run_agent_in_environment pre-processing", [&] { pre_process(); });
    return controller.start(snapshot_by_user_message_id_, task_.parent_task_id,
                            [&](CheckProcessController& started) { return loop(started); });
}

void RunLoop::pre_process() {
    const AgentBuildContext context{.task_data = input_.task_data,
                                    .task = task_,
                                    .task_state = task_state_,
                                    .environment = environment_,
                                    .services = services_,
                                    .settings = input_.settings};
    agent_ = options_.agent_factory ? options_.agent_factory(context) : build_agent_for_config(context);
    secrets_ = services_.config_service->get_user_secrets(input_.task_data.available_secrets);
    const std::shared_ptr<ConfigService> config_service = services_.config_service;
    agent_->start(secrets_, [config_service] { return config_service->get_anthropic_credentials(); });
    input_.input_queue.add_wait_descriptors(wake_descriptors_);
    agent_->output_ready().add_wait_descriptors(wake_descriptors_);

    const std::vector<AnyMessage> stored =
        services_.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
            return services_.task_service->get_saved_messages_for_task(task_.object_id, transaction);
        });
    std::map<AgentMessageID, AnyMessage> user_message_by_id;
    for (const AnyMessage& message : stored) {
        if (is_persistent_user_message(message)) {
            user_message_by_id.insert_or_assign(message.base().message_id, message);
            continue;
        }
        if (const auto* started = message.get_if<RequestStartedAgentMessage>()) {
            const auto found = user_message_by_id.find(started->request_id);
            if (found != user_message_by_id.end()) {
                persistent_message_history_.push_back(found->second);
                if (found->second.holds<ChatInputUserMessage>()) last_user_chat_message_id_ = found->first;
            }
        }
        if (const auto* snapshot = message.get_if<AgentSnapshotRunnerMessage>()) {
            if (snapshot->image && snapshot->for_user_message_id) {
                snapshot_by_user_message_id_.insert_or_assign(*snapshot->for_user_message_id,
                                                              *snapshot->image);
            }
        }
        if (is_persistent_agent_message(message) && !killed_request_exit_code(message)) {
            persistent_message_history_.push_back(message);
        }
    }
}

std::optional<TaskTransactionCallback> RunLoop::loop(CheckProcessController& controller) {
    controller.run_pending_checks(snapshot_by_user_message_id_, false, secrets_);

    for (AnyMessage& message : input_.requeued_messages) {
        // The agent never completes feedback as a request: it only joins the conversation.
        if (message.holds<MessageFeedbackUserMessage>()) {
            persistent_message_history_.push_back(std::move(message));
        } else {
            waiting_requests_.push_back(std::move(message));
        }
    }
    if (!waiting_requests_.empty()) {
        AnyMessage first = std::move(waiting_requests_.front());
        waiting_requests_.pop_front();
        _send_user_input_message(first, controller);
    }

    while (true) {
        check_health();

        if (soft_stop_started_ && now() - *soft_stop_started_ > options_.limits.max_soft_shutdown_seconds) {
            const double hard = options_.limits.max_hard_shutdown_seconds;
            int exit_code = 0;
            try {
                const double terminate_started = now();
                agent_->terminate(hard);
                const double time_left = hard - (now() - terminate_started);
                if (time_left < 0) {
                    throw UncleanTerminationAgentError("No time left to call wait() on agent wrapper");
                }
                exit_code = agent_->wait(time_left);
            } catch (const UncleanTerminationAgentError&) {
                throw AgentHardKilled(options_.limits.max_soft_shutdown_seconds, hard,
                                      std::current_exception());
            } catch (const WaitTimeoutAgentError&) {
                throw AgentHardKilled(options_.limits.max_soft_shutdown_seconds, hard,
                                      std::current_exception());
            }
            return _handle_completed_agent(exit_code, request_in_flight_ || last_local_sync_change_);
        }

        if (const std::optional<int> exit_code = agent_->poll()) {
            return _handle_completed_agent(*exit_code, request_in_flight_ || last_local_sync_change_);
        }

        const std::vector<AnyMessage> new_messages = agent_->pop_messages();
        _save_messages(new_messages,
                       sync_artifacts(new_messages, task_, environment_, *services_.task_service),
                       task_.object_id, services_);
        bool is_settled = false;
        bool is_turn_finished = false;
        for (const AnyMessage& message : new_messages) {
            if (!is_persistent_agent_message(message)) continue;
            if (!has_seen_first_agent_message_) {
                has_seen_first_agent_message_ = true;
                emit_agent_task_event(
                    analytics::DrovanelPosthogEvent::AGENT_TASK_RECEIVED_FIRST_TOKEN_FROM_AGENT,
                    task_.object_id);
            }
            if (const std::optional<int> killed = killed_request_exit_code(message)) {
                log::info("Agent seems like it exited, returning");
                return _handle_completed_agent(*killed, request_in_flight_ || last_local_sync_change_);
            }
            persistent_message_history_.push_back(message);
            if (request_in_flight_ &&
                completed_request_id(message) == request_in_flight_->base().message_id) {
                is_settled = true;
                is_turn_finished = true;
                last_local_sync_change_.reset();
            }
        }
        if (!is_settled && last_local_sync_change_ && !request_in_flight_ &&
            now() - *last_local_sync_change_ > options_.limits.local_sync_change_debounce_seconds) {
            is_settled = true;
            last_local_sync_change_.reset();
        }

        if (is_settled) {
            if (request_in_flight_) {
                last_processed_input_message_id_ = request_in_flight_->base().message_id;
                if (request_in_flight_->holds<ChatInputUserMessage>()) {
                    last_user_chat_message_id_ = request_in_flight_->base().message_id;
                }
            }
            if (last_user_chat_message_id_) {
                turn_checks_ = controller.define_checks_for_turn(*last_user_chat_message_id_,
                                                                 persistent_message_history_);
            }
            const std::optional<ImageTypes> previous_image = task_state_.image;
            task_state_ = _update_task_state(is_turn_finished);
            if (task_state_.image != previous_image && last_user_chat_message_id_ && task_state_.image) {
                snapshot_by_user_message_id_.insert_or_assign(*last_user_chat_message_id_,
                                                              *task_state_.image);
            }
            if (!waiting_requests_.empty()) {
                AnyMessage next = std::move(waiting_requests_.front());
                waiting_requests_.pop_front();
                _send_user_input_message(next, controller);
            } else {
                request_in_flight_.reset();
            }
        }

        const std::vector<AnyMessage> inputs = _get_input_messages();
        if (environment_.concurrency_group().is_shutting_down()) {
            throw AgentPaused("The environment is shutting down");
        }
        if (!soft_stop_started_ && std::any_of(inputs.begin(), inputs.end(), [](const AnyMessage& message) {
                return message.holds<StopAgentUserMessage>();
            })) {
            soft_stop_started_ = now();
        }
        bool has_local_sync_changed = false;
        for (const AnyMessage& message : inputs) {
            if (message.holds<MessageFeedbackUserMessage>()) {
                persistent_message_history_.push_back(message);
            } else if (is_persistent_user_message(message)) {
                if (!request_in_flight_) {
                    _send_user_input_message(message, controller);
                } else {
                    waiting_requests_.push_back(message);
                }
                persistent_message_history_.push_back(message);
            } else if ((message.holds<StopCheckUserMessage>() || message.holds<RestartCheckUserMessage>()) &&
                       input_.settings.IS_CHECKS_ENABLED) {
                emit_posthog_event_for_user_message(task_.object_id, message);
                controller.handle_message(message, secrets_, snapshot_by_user_message_id_);
            } else if (message.holds<LocalSyncUpdateCompletedMessage>() ||
                       message.holds<ManualSyncMergeIntoAgentAttemptedMessage>()) {
                has_local_sync_changed = true;
                last_local_sync_change_ = now();
                agent_->push_message(message);
            } else {
                agent_->push_message(message);
            }
        }
        if (has_local_sync_changed) environment_.persist(services_.config_service->get_user_config());
        if (is_turn_finished || has_local_sync_changed) {
            if (!is_settled && last_user_chat_message_id_) {
                turn_checks_ = controller.define_checks_for_turn(*last_user_chat_message_id_,
                                                                 persistent_message_history_);
            }
            if (!turn_checks_.empty()) {
                controller.run_checks_for_turn(turn_checks_, is_turn_finished, request_in_flight_.has_value(),
                                               task_state_.image, secrets_);
            }
        }
    }
}

void RunLoop::check_health() {
    try {
        environment_.raise_if_not_healthy();
    } catch (const EnvironmentNotHealthy&) {
        environment_.concurrency_group().shutdown_event()->wait(
            Seconds(options_.limits.unhealthy_pause_seconds));
        if (!is_shutting_down()) throw;
    }
}

void RunLoop::_send_user_input_message(const AnyMessage& message, CheckProcessController& controller) {
    // The agent is about to change the container: checks still running in it are stale.
    if (message.holds<ChatInputUserMessage>()) controller.on_persistent_user_message();
    agent_->push_message(message);
    request_in_flight_ = message;
}

AgentTaskStateV1 RunLoop::_update_task_state(bool is_turn_finished) {
    if (is_turn_finished && task_state_.last_processed_message_id == last_processed_input_message_id_) {
        return task_state_;
    }
    if (last_user_chat_message_id_) {
        StartedAgentSnapshotRunnerMessage started;
        started.for_user_message_id = *last_user_chat_message_id_;
        create_in_own_transaction(services_, task_.object_id, started);
    }
    std::optional<ImageTypes> image;
    std::optional<SerializedException> failure_reason;
    std::exception_ptr restart;
    if (input_.settings.IS_SNAPSHOTTING_ENABLED) {
        try {
            image = environment_.snapshot(services_.config_service->get_user_config());
        } catch (const EnvironmentRestartRequired& required) {
            restart = std::current_exception();
            image = required.image();
        } catch (const EnvironmentFailure&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to snapshot image");
            WarningRunnerMessage warning;
            warning.message = "Failed to snapshot image - this means your latest changes may not be saved.";
            warning.error = serialize_for_runner_message(std::current_exception());
            create_in_own_transaction(services_, task_.object_id, warning);
            failure_reason = serialize_for_runner_message(std::current_exception());
        }
    }
    AgentTaskStateV1 new_state = task_state_;
    new_state.last_processed_message_id = last_processed_input_message_id_;
    if (image) new_state.image = image;
    new_state.environment_id =
        restart ? std::nullopt : std::optional<std::string>(environment_.environment_id());
    services_.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        if (image) {
            AgentSnapshotRunnerMessage snapshot;
            snapshot.image = image;
            snapshot.for_user_message_id = last_user_chat_message_id_;
            snapshot.is_settled = is_turn_finished;
            services_.task_service->create_message(snapshot, task_.object_id, transaction);
        } else {
            AgentSnapshotFailureRunnerMessage failure;
            failure.for_user_message_id = last_user_chat_message_id_;
            failure.is_settled = is_turn_finished;
            failure.failure_reason = failure_reason;
            services_.task_service->create_message(failure, task_.object_id, transaction);
        }
        store_current_state(transaction, task_.object_id, new_state);
    });
    if (restart) {
        log::info("time before restart: {:.2f}", now() - started_);
        environment_.destroy(true);
        std::rethrow_exception(restart);
    }
    return new_state;
}

std::optional<TaskTransactionCallback> RunLoop::_handle_completed_agent(int exit_code, bool is_dirty) {
    const std::vector<AnyMessage> last_messages = agent_->pop_messages();
    const std::vector<std::function<void()>> callbacks =
        sync_artifacts(last_messages, task_, environment_, *services_.task_service);
    _save_messages(last_messages, callbacks, task_.object_id, services_);
    agent_->wait(options_.limits.max_hard_shutdown_seconds);

    // A chat in flight is the last chat: its turn did not settle, but its changes are in the container
    // (on a first run there is no other).
    std::optional<AgentMessageID> snapshot_for = last_user_chat_message_id_;
    if (request_in_flight_ && request_in_flight_->holds<ChatInputUserMessage>()) {
        snapshot_for = request_in_flight_->base().message_id;
    }
    if (is_dirty && snapshot_for &&
        (exit_code == 0 || exit_code == AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT)) {
        std::optional<ImageTypes> image;
        std::optional<SerializedException> failure_reason;
        std::exception_ptr other_failure;
        try {
            image = environment_.snapshot(services_.config_service->get_user_config());
        } catch (const EnvironmentRestartRequired& required) {
            log::info("Ignoring 'restart required' from task because we're already stopping");
            image = required.image();
        } catch (const EnvironmentFailure&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to snapshot image during shutdown");
            failure_reason = serialize_for_runner_message(std::current_exception());
        } catch (const std::exception&) {
            other_failure = std::current_exception();
        }
        services_.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
            if (image) {
                AgentSnapshotRunnerMessage snapshot;
                snapshot.image = image;
                snapshot.for_user_message_id = snapshot_for;
                snapshot.is_settled = false;
                services_.task_service->create_message(snapshot, task_.object_id, transaction);
                std::optional<Task> stored = transaction.get_task(task_.object_id);
                if (!stored) throw AssertionError("Task must exist in the database");
                AgentTaskStateV1 state;
                if (stored->current_state) {
                    if (const auto* current = std::get_if<AgentTaskStateV1>(&*stored->current_state))
                        state = *current;
                }
                state.image = image;
                stored->current_state = state;
                transaction.upsert_task(*stored);
            } else {
                AgentSnapshotFailureRunnerMessage failure;
                failure.for_user_message_id = snapshot_for;
                failure.is_settled = false;
                failure.failure_reason = failure_reason;
                services_.task_service->create_message(failure, task_.object_id, transaction);
            }
        });
        if (other_failure) std::rethrow_exception(other_failure);
    }

    if (exit_code == AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT ||
        exit_code == AGENT_EXIT_CODE_FROM_SIGINT || exit_code == AGENT_EXIT_CODE_FROM_SIGTERM) {
        throw AgentPaused(fmt::format("Agent stopped with exit code {}", exit_code));
    }
    if (exit_code != 0) {
        throw AgentCrashed(fmt::format("Agent died with exit code {}", exit_code), exit_code);
    }
    log::info("process finished successfully");
    const std::optional<std::string> url = full_output_url(task_, services_);
    return TaskTransactionCallback([task = task_, url, callbacks](DataModelTransaction& transaction) {
        Notification notification;
        notification.user_reference = task.user_reference;
        notification.task_id = task.object_id;
        notification.importance = NotificationImportance::ACTIVE;
        notification.message = with_logs_link("Finished running agent", url);
        transaction.insert_notification(notification);
        for (const auto& callback : callbacks) transaction.add_callback(logged_callback(callback));
    });
}

std::vector<AnyMessage> RunLoop::_get_input_messages() {
    const auto take_all = [this] {
        std::vector<AnyMessage> messages;
        while (auto message = input_.input_queue.get_nowait()) messages.push_back(std::move(*message));
        return messages;
    };
    std::vector<AnyMessage> messages = take_all();
    if (!messages.empty()) return messages;
    // Until a user message or the agent's output comes, within the poll; a shutdown of the group ends
    // the wait at once.
    wait_for_descriptors(wake_descriptors_, environment_.concurrency_group().shutdown_event().get(),
                         Seconds(options_.limits.poll_seconds));
    return take_all();
}

// The restart error inside `error`, which leaving groups may have wrapped; null when there is none.
std::exception_ptr find_restart(const std::exception_ptr& error) {
    if (exception_cast<EnvironmentRestartRequired>(error) != nullptr) return error;
    if (const auto* group = exception_cast<ConcurrencyExceptionGroup>(error)) {
        if (group->exceptions().size() == 1) return find_restart(group->exceptions().front());
    }
    return nullptr;
}

std::optional<TaskTransactionCallback> run_once(const AgentTaskInputsV1& task_data, const Task& task,
                                                const ServiceCollectionForTask& services_in,
                                                const DrovanelSettings& settings,
                                                ConcurrencyGroup& concurrency_group,
                                                const RunAgentTaskOptions& options) {
    ServiceCollectionForTask services = services_in;
    log::info("running task {} for user {}", task.object_id, task.user_reference);
    const double started = now(options.limits);
    auto [initial_state, project] = load_initial_task_state(services, task);
    std::optional<TaskTransactionCallback> result;
    message_queue_context(task, initial_state, services, concurrency_group, [&](MessageQueueSetup& queue) {
        const std::shared_ptr<ConcurrencyGroup> child =
            concurrency_group.make_concurrency_group("run_agent_v1_" + task.object_id.str());
        child->run([&](ConcurrencyGroup& group) {
            branch_prediction_context(
                task, initial_state, queue.initial_message, project, services, settings, group,
                [&](BranchPrediction& prediction) {
                    const SecretsByName secrets =
                        services.config_service->get_user_secrets(task_data.available_secrets);
                    environment_setup_context(
                        project, task, task_data, initial_state, services, secrets, group,
                        [&](Environment& environment, AgentTaskStateV1& state) {
                            emit_agent_task_event(
                                analytics::DrovanelPosthogEvent::AGENT_TASK_ENVIRONMENT_SETUP_FINISHED,
                                task.object_id);
                            state =
                                finalize_git_setup(task, state, environment, queue.fork_record, prediction,
                                                   queue.initial_message, project, task_data, services);
                            emit_agent_task_event(
                                analytics::DrovanelPosthogEvent::AGENT_TASK_GIT_SETUP_FINALIZED,
                                task.object_id);
                            log::info("TIMING LOG: {} took {}s to run", "task setup",
                                      now(options.limits) - started);
                            try {
                                result = _run_agent_in_environment(
                                    RunLoopInput{.task_data = task_data,
                                                 .task = task,
                                                 .services = services,
                                                 .settings = settings,
                                                 .environment = environment,
                                                 .task_state = state,
                                                 .input_queue = queue.queue,
                                                 .requeued_messages = std::move(queue.requeued_messages)},
                                    options);
                            } catch (const EnvironmentRestartRequired& required) {
                                EnvironmentRestartedRunnerMessage restarted;
                                restarted.error = SerializedException::build(std::current_exception());
                                restarted.message = std::string("Restarting because ") + required.what();
                                create_in_own_transaction(services, task.object_id, restarted);
                                throw;
                            }
                        });
                });
        });
    });
    return result;
}

}  // namespace run_agent_task_detail

AgentHardKilled::AgentHardKilled(double max_soft_shutdown_seconds, double max_hard_shutdown_seconds,
                                 std::exception_ptr cause)
    : ExpectedError(fmt::format("Agent took longer than {} seconds to shut down",
                                setup_detail::float_seconds_text(
                                    Seconds(max_soft_shutdown_seconds + max_hard_shutdown_seconds))),
                    std::move(cause)) {}

std::optional<TaskTransactionCallback> run_agent_task_v1(const AgentTaskInputsV1& task_data, const Task& task,
                                                         const ServiceCollectionForTask& services,
                                                         const std::optional<Timestamp>& /*task_deadline*/,
                                                         const DrovanelSettings& settings,
                                                         ConcurrencyGroup& concurrency_group,
                                                         const RunAgentTaskOptions& options) {
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr restart;
        try {
            return run_agent_task_detail::run_once(task_data, task, services, settings, concurrency_group,
                                                   options);
        } catch (...) {
            restart = run_agent_task_detail::find_restart(std::current_exception());
            if (!restart) _on_exception(std::current_exception(), task, services);
        }
        const auto* required = exception_cast<EnvironmentRestartRequired>(restart);
        log::info("Retrying {} in {:.2f} seconds, attempt {} due to required environment restart: {}: {}",
                  "run_agent_task_v1", options.limits.restart_retry_seconds, attempt,
                  SerializedException::build(restart).exception_type(), required->what());
        // The next run's set-up sees the shutdown and pauses the task.
        concurrency_group.shutdown_event()->wait(Seconds(options.limits.restart_retry_seconds));
    }
}

std::unique_ptr<Agent> build_agent_for_config(const AgentBuildContext& context) {
    log::info("Discriminating agent wrapper");
    const auto& config = context.task_data.agent_config;
    if (const auto* hello = std::get_if<HelloAgentConfig>(&config)) {
        return std::make_unique<HelloAgent>(
            DefaultAgentWrapperFields{.environment = context.environment, .task_id = context.task.object_id},
            *hello);
    }
    if (const auto* claude = std::get_if<ClaudeCodeSDKAgentConfig>(&config)) {
        const std::optional<std::filesystem::path> cache_path =
            llm_cache_path_for_task(context.task, context.services);
        return std::make_unique<ClaudeCodeSDKAgent>(
            DefaultAgentWrapperFields{.environment = context.environment,
                                      .task_id = context.task.object_id,
                                      .in_testing = context.settings.TESTING.INTEGRATION_ENABLED,
                                      .system_prompt = context.task_data.system_prompt.value_or(""),
                                      .source_branch = context.task_data.initial_branch,
                                      .task_branch = context.task_state.branch_name.value_or("")},
            *claude, cache_path ? std::optional<std::string>(cache_path->string()) : std::nullopt);
    }
    if (const auto* codex = std::get_if<CodexAgentConfig>(&config)) {
        log::info("Selected codex agent");
        return std::make_unique<CodexAgent>(
            DefaultAgentWrapperFields{.environment = context.environment,
                                      .task_id = context.task.object_id,
                                      .system_prompt = context.task_data.system_prompt.value_or(""),
                                      .source_branch = context.task_data.initial_branch,
                                      .task_branch = context.task_state.branch_name.value_or("")},
            *codex);
    }
    // A configuration stored by a newer version, of a kind this one does not know.
    throw UnknownAgentConfigError("Unknown agent config: " + model_dump_json(config));
}

std::optional<std::filesystem::path> llm_cache_path_for_task(const Task& task,
                                                             const ServiceCollectionForTask& services) {
    const auto& folder = services.settings.TESTING.SNAPSHOT_PATH;
    if (!folder || folder->empty()) return std::nullopt;
    const std::vector<Task> tasks = services.data_model_service->run_task_transaction(
        [](TaskAndDataModelTransaction& transaction) { return transaction.get_all_tasks(); });
    std::size_t index = 0;
    for (const Task& stored : tasks) {
        if (!std::holds_alternative<AgentTaskInputsV1>(stored.input_data)) continue;
        if (stored.object_id == task.object_id) {
            return std::filesystem::path(std::string(*folder)) / fmt::format("task_{}.llm_cache_db", index);
        }
        ++index;
    }
    throw AssertionError(fmt::format("Task {} is not among the stored agent tasks", task.object_id));
}

std::vector<std::function<void()>> sync_artifacts(const std::vector<AnyMessage>& new_messages,
                                                  const Task& task, Environment& environment,
                                                  TaskService& task_service) {
    std::vector<std::function<void()>> callbacks;
    std::set<std::string> synced_names;
    for (auto it = new_messages.rbegin(); it != new_messages.rend(); ++it) {
        const auto* updated = it->get_if<UpdatedArtifactAgentMessage>();
        if (updated == nullptr) continue;
        const FileAgentArtifact& artifact = updated->artifact;
        if (!synced_names.insert(artifact.name).second) {
            log::trace("skipping artifact {} as it has already been synced", artifact.name);
            continue;
        }
        if (!run_agent_task_detail::is_plain_file_name(artifact.name)) {
            log::warning("skipping artifact {} as its name is not a plain file name", artifact.name);
            continue;
        }
        if (artifact.url.empty()) {
            log::info("skipping artifact {} as it has no url", artifact.name);
            continue;
        }
        constexpr std::string_view prefix = "file://";
        const std::string path =
            artifact.url.starts_with(prefix) ? artifact.url.substr(prefix.size()) : artifact.url;
        // One exec per artifact: the read itself tells a missing file.
        std::string content;
        try {
            content = environment.read_file(path);
        } catch (const FileNotFoundEnvironmentError&) {
            const auto missing = std::make_exception_ptr(FileNotFoundEnvironmentError(
                "Artifact " + artifact.name + " does not exist at " + path, std::current_exception()));
            log_exception(missing, ExceptionPriority::MEDIUM_PRIORITY, "Artifact does not exist");
            if (is_live_debugging()) std::rethrow_exception(missing);
            continue;
        }
        callbacks.emplace_back(
            [&task_service, task_id = task.object_id, name = artifact.name, content = std::move(content)] {
                task_service.set_artifact_file_data(task_id, name, content);
            });
    }
    return callbacks;
}

std::optional<TaskTransactionCallback> _run_agent_in_environment(RunLoopInput input,
                                                                 const RunAgentTaskOptions& options) {
    run_agent_task_detail::RunLoop loop(std::move(input), options);
    return loop.run();
}

void _save_messages(const std::vector<AnyMessage>& messages,
                    const std::vector<std::function<void()>>& callbacks, const TaskID& task_id,
                    const ServiceCollectionForTask& services) {
    if (messages.empty() && callbacks.empty()) return;
    services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (const AnyMessage& message : messages)
            services.task_service->create_message(message, task_id, transaction);
        // Artifact files are written only once their messages are committed.
        for (const auto& callback : callbacks)
            transaction.add_callback(run_agent_task_detail::logged_callback(callback));
    });
}

void _on_exception(const std::exception_ptr& error_in, const Task& task,
                   const ServiceCollectionForTask& services) {
    using namespace run_agent_task_detail;
    std::exception_ptr error = error_in;
    if (is_termination_request(error)) std::rethrow_exception(error);
    if (const auto* group = exception_cast<ConcurrencyExceptionGroup>(error)) {
        if (group->exceptions().size() == 1) error = group->exceptions().front();
    }
    // The set-up pauses a task stopped before its first message itself.
    if (exception_cast<UserStoppedTaskError>(error) != nullptr) std::rethrow_exception(error);
    if (const auto* paused = exception_cast<AgentPaused>(error)) {
        throw UserPausedTaskError(paused->message(), error);
    }
    if (const auto* stopped = exception_cast<AgentShutdownCleanly>(error)) {
        throw UserStoppedTaskError(stopped->message(), error);
    }
    const auto* expected = exception_cast<ExpectedError>(error);
    if (expected != nullptr) {
        log_exception(error, ExceptionPriority::LOW_PRIORITY, "Agent runner failed with expected error");
    } else {
        if (is_live_debugging()) std::rethrow_exception(error);
        log_exception(error, ExceptionPriority::MEDIUM_PRIORITY, "Agent runner failed with unexpected error");
    }
    const std::optional<std::string> url = full_output_url(task, services);
    const SerializedException serialized = serialize_for_runner_message(error);

    std::optional<AnyMessage> message;
    bool is_notifying = true;
    if (exception_cast<AgentHardKilled>(error) != nullptr) {
        KilledAgentRunnerMessage killed;
        killed.full_output_url = url;
        message = killed;
        is_notifying = false;
    } else if (const auto* crashed = exception_cast<AgentCrashed>(error)) {
        AgentCrashedRunnerMessage crash;
        crash.exit_code = crashed->exit_code();
        crash.full_output_url = url;
        crash.error = serialized;
        message = crash;
    } else if (exception_cast<EnvironmentFailure>(error) != nullptr) {
        EnvironmentCrashedRunnerMessage crash;
        crash.error = serialized;
        crash.full_output_url = url;
        message = crash;
    } else {
        UnexpectedErrorRunnerMessage unexpected;
        unexpected.error = serialized;
        unexpected.full_output_url = url;
        message = unexpected;
    }
    const std::string text =
        expected != nullptr ? cut_error_text(expected->message()) : "Agent failed unexpectedly";
    TaskTransactionCallback callback = [services, task, message = *message, is_notifying, text,
                                        url](DataModelTransaction& transaction) {
        services.task_service->create_message(message, task.object_id, transaction);
        if (!is_notifying) return;
        Notification notification;
        notification.user_reference = task.user_reference;
        notification.task_id = task.object_id;
        notification.importance = NotificationImportance::TIME_SENSITIVE;
        notification.message = with_logs_link(text, url);
        transaction.insert_notification(notification);
    };
    throw AgentTaskFailure(text, std::move(callback), true, error);
}

}  // namespace drovanel
