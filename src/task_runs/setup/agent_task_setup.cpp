#include "task_runs/setup/agent_task_setup.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "agents/claude_code/claude_settings.hpp"
#include "agents/common/agent_warnings.hpp"
#include "config/settings.hpp"
#include "config/telemetry_info.hpp"
#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/git/git_helpers.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/primitives/timeout_monitor.hpp"
#include "core/processes/process_errors.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/text.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/common/tool_readiness.hpp"
#include "providers/docker/docker_environment.hpp"
#include "services/config_service/config_service.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/environment_workspace.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/git_repo/repo_state_export.hpp"
#include "services/task_service/task_errors.hpp"
#include "task_runs/setup/git_url.hpp"

namespace drovanel {

namespace {

constexpr std::size_t kReuseReasonLength = 200;

void emit_setup_event(analytics::DrovanelPosthogEvent name, const TaskID& task_id) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::NoPayload>{
        .name = name,
        .component = analytics::ProductComponent::ENVIRONMENT_SETUP,
        .task_id = task_id.str(),
        .payload = analytics::NoPayload{},
    });
}

// The task's row with `state` as its current state, in the caller's transaction.
void store_state(TaskAndDataModelTransaction& transaction, const TaskID& task_id,
                 const AgentTaskStateV1& state) {
    std::optional<Task> stored = transaction.get_task(task_id);
    if (!stored) throw AssertionError("Task must exist in the database");
    stored->current_state = state;
    transaction.upsert_task(*stored);
}

void store_state(ServiceCollectionForTask& services, const TaskID& task_id, const AgentTaskStateV1& state) {
    services.data_model_service->run_task_transaction(
        [&](TaskAndDataModelTransaction& transaction) { store_state(transaction, task_id, state); });
}

void publish(ServiceCollectionForTask& services, const TaskID& task_id, const AnyMessage& message) {
    services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        services.task_service->create_message(message, task_id, transaction);
    });
}

// A line of the task's log pane.
void log_user_facing(const TaskID& task_id, const std::string& line) {
    const log::BindContext bound{{"task_id", task_id.str()}, {"log_type", std::string(USER_FACING_LOG_TYPE)}};
    log::info("{}", line);
}

std::size_t count_stops(const TaskMessageQueue& queue) {
    const auto contents = queue.contents();
    return static_cast<std::size_t>(std::count_if(contents.begin(), contents.end(), [](const AnyMessage& m) {
        return m.holds<StopAgentUserMessage>();
    }));
}

// Waits the message poll or until the group shuts down; a stop request that arrived after `stops_seen`
// pauses.
void wait_before_next_scan(TaskMessageQueue& queue, std::size_t stops_seen, ConcurrencyGroup& group,
                           const SetupLimits& limits) {
    if (limits.on_queue_wait) limits.on_queue_wait();
    const auto pause_if_asked = [&] {
        if (group.is_shutting_down())
            throw UserPausedTaskError("The task was paused before its first message");
        if (count_stops(queue) > stops_seen)
            throw UserPausedTaskError("The task was stopped before its first message");
    };
    pause_if_asked();
    group.shutdown_event()->wait(limits.message_poll);
    pause_if_asked();
}

ChatInputUserMessage wait_for_initial_chat_message(TaskMessageQueue& queue, const TaskID& task_id,
                                                   std::size_t stops_seen, ConcurrencyGroup& group,
                                                   const SetupLimits& limits) {
    while (true) {
        if (auto found = find_initial_chat_message(queue.contents(), task_id)) return std::move(*found);
        wait_before_next_scan(queue, stops_seen, group, limits);
    }
}

ForkAgentSystemMessage wait_for_fork_record(TaskMessageQueue& queue, const TaskID& parent_task_id,
                                            std::size_t stops_seen, ConcurrencyGroup& group,
                                            const SetupLimits& limits) {
    while (true) {
        if (auto found = find_fork_record(queue.contents(), parent_task_id)) return std::move(*found);
        wait_before_next_scan(queue, stops_seen, group, limits);
    }
}

// Runs `body` under a watch that posts `warning` once when it is still running at `limit`.
template <class Body>
decltype(auto) with_warning(ServiceCollectionForTask& services, const TaskID& task_id,
                            ConcurrencyGroup& group, Seconds limit, std::string warning, Body&& body) {
    return timeout_monitor(
        group, limit,
        [&services, task_id, warning](Seconds) { post_setup_warning(services, task_id, warning); },
        std::forward<Body>(body));
}

ImageTypes ensure_task_image(const Project& project, const Task& task, const AgentTaskInputsV1& inputs,
                             AgentTaskStateV1& state, ServiceCollectionForTask& services,
                             const SecretsByName& secrets, ConcurrencyGroup& group,
                             const SetupLimits& limits) {
    if (state.image) {
        log_user_facing(task.object_id, "using existing image: " + image_id_text(*state.image));
        return *state.image;
    }
    log_user_facing(task.object_id, "creating image");
    emit_setup_event(analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_IMAGE_CREATION_STARTED,
                     task.object_id);
    SetupTaskSpecificContext context(task.object_id, services);
    const ImageTypes image = with_warning(
        services, task.object_id, group, limits.image_warning,
        fmt::format("Image creation is taking longer than expected ({}s)",
                    setup_detail::float_seconds_text(limits.image_warning)),
        [&] {
            return services.environment_service->ensure_image(
                inputs.image_config, project.object_id, secrets, project_repo_path(project),
                project.get_cached_repo_path(),
                EnsureImageOptions{.task_id = task.object_id, .task_specific_context = &context});
        });
    log_user_facing(task.object_id, "created image: " + image_id_text(image));
    emit_setup_event(analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_IMAGE_CREATION_FINISHED,
                     task.object_id);
    state.image = image;
    store_state(services, task.object_id, state);
    return image;
}

// The folders the agent writes its state and artifacts into, owned by the container user. A
// container's image may hold /telvo_addons as root's only; other environments run as the user.
void ensure_addons_folders(Environment& environment) {
    const std::string state = environment.get_state_path();
    const std::string artifacts = environment.get_artifacts_path();
    if (dynamic_cast<DockerEnvironment*>(&environment) == nullptr) {
        environment.run_process_to_completion(
            {"mkdir", "-p", "--", environment.to_host_path(state), environment.to_host_path(artifacts)});
        return;
    }
    environment.run_process_to_completion(
        {"bash", "-c", "mkdir -p -- \"$1\" \"$2\" && chown -- \"$3\" \"$1\" \"$2\"", "bash", state, artifacts,
         environment.get_container_user()},
        {.run_as_root = true});
}

// The environment as this run leaves it: stopped, and removed when no stored state names it.
void leave_environment(Environment& environment, const Task& task, ServiceCollectionForTask& services,
                       bool is_created_published) noexcept {
    bool is_destroying = false;
    try {
        services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
            const std::optional<Task> stored = transaction.get_task(task.object_id);
            std::optional<std::string> stored_environment_id;
            if (stored && stored->current_state) {
                if (const auto* state = std::get_if<AgentTaskStateV1>(&*stored->current_state))
                    stored_environment_id = state->environment_id;
            }
            is_destroying = stored_environment_id != environment.environment_id();
            if (is_created_published)
                services.task_service->create_message(EnvironmentStoppedRunnerMessage{}, task.object_id,
                                                      transaction);
        });
    } catch (...) {
        log_exception(std::current_exception(), "Failed to record the end of the environment of task {}",
                      task.object_id.str());
    }
    try {
        environment.close();
        if (is_destroying) environment.destroy();
    } catch (...) {
        log_exception(std::current_exception(), "Failed to close the environment of task {}",
                      task.object_id.str());
    }
}

std::string slug_branch() {
    return std::string(kTaskBranchPrefix) + generate_slug();
}

}  // namespace

namespace setup_detail {

std::string float_seconds_text(Seconds seconds) {
    const double value = seconds.count();
    if (std::floor(value) == value) return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}

std::string plain_seconds_text(Seconds seconds) {
    return fmt::format("{}", seconds.count());
}

std::string rsync_ssh_command(const std::filesystem::path& data_folder, int port) {
    return shell_quote((data_folder / kSshFolderName / "ssh").string()) + " -p " + std::to_string(port);
}

std::string rsync_destination(const std::string& user, const std::string& host, std::string_view path) {
    const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("{}@{}:{}", user, bracketed, path);
}

std::string telemetry_task_info_json(const Task& task, const Project& project) {
    analytics::TelemetryInfo info = get_telemetry_info();
    // The file travels in snapshots and is read by the agent: no credential belongs in it.
    info.user_config.anonymous_access_token = Secret();
    info.user_config.anthropic_api_key.reset();
    info.user_config.gemini_api_key.reset();
    std::optional<std::string> original_url = project.user_git_repo_url;
    if (project.user_git_repo_url && project.user_git_repo_url->starts_with("file://")) {
        try {
            original_url = get_repo_url_from_folder(project_repo_path(project));
        } catch (...) {
            log::info("Could not read the origin of project {}, using its URL: {}", project.object_id.str(),
                      exception_text(std::current_exception()));
        }
    }
    analytics::TelemetryTaskInfo task_info{
        .telemetry_project_info =
            analytics::TelemetryProjectInfo{
                .telemetry_info = std::move(info),
                .project_id = project.object_id.str(),
                .gitlab_mirror_repo_url = project.our_git_repo_url,
                .original_git_repo_url = sanitize_git_url_robust(original_url),
            },
        .task_id = task.object_id,
    };
    return model_dump_json(task_info);
}

}  // namespace setup_detail

void post_setup_warning(ServiceCollectionForTask& services, const TaskID& task_id, const std::string& message,
                        const std::exception_ptr& error) {
    const WarningAgentMessage built = get_warning_message(message, error, task_id);
    WarningRunnerMessage warning;
    warning.message = built.message;
    warning.error = built.error;
    publish(services, task_id, warning);
}

void SetupTaskSpecificContext::emit_warning(const std::string& message) {
    post_setup_warning(services_, task_id_, message);
}

std::filesystem::path project_repo_path(const Project& project) {
    constexpr std::string_view prefix = "file://";
    if (!project.user_git_repo_url || !project.user_git_repo_url->starts_with(prefix))
        throw ValueError("Only local repositories can be copied into an environment: " +
                         project.user_git_repo_url.value_or("(none)"));
    return project.user_git_repo_url->substr(prefix.size());
}

std::pair<AgentTaskStateV1, Project> load_initial_task_state(ServiceCollectionForTask& services,
                                                             const Task& task) {
    return services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        const std::optional<Task> stored = transaction.get_task(task.object_id);
        if (!stored) throw AssertionError("Task must exist in the database");
        const std::optional<Project> project = transaction.get_project(stored->project_id);
        if (!project) throw AssertionError("Project must exist in the database");
        AgentTaskStateV1 state;
        if (stored->current_state) {
            const auto* agent_state = std::get_if<AgentTaskStateV1>(&*stored->current_state);
            if (agent_state == nullptr) throw ValueError("The task's state is not an agent task's state");
            state = *agent_state;
        }
        return std::pair<AgentTaskStateV1, Project>(std::move(state), *project);
    });
}

std::optional<ChatInputUserMessage> find_initial_chat_message(const std::vector<AnyMessage>& messages,
                                                              const TaskID& task_id) {
    std::optional<ChatInputUserMessage> candidate;
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
        if (const auto* fork = message->get_if<ForkAgentSystemMessage>()) {
            if (fork->child_task_id != task_id) continue;
            return candidate;
        }
        if (const auto* chat = message->get_if<ChatInputUserMessage>()) candidate = *chat;
    }
    return candidate;
}

std::optional<ForkAgentSystemMessage> find_fork_record(const std::vector<AnyMessage>& messages,
                                                       const TaskID& parent_task_id) {
    for (const AnyMessage& message : messages) {
        const auto* fork = message.get_if<ForkAgentSystemMessage>();
        if (fork != nullptr && fork->parent_task_id == parent_task_id) return *fork;
    }
    return std::nullopt;
}

std::vector<AnyMessage> take_requeued_messages(
    TaskMessageQueue& queue, const std::optional<AgentMessageID>& last_processed_message_id) {
    if (last_processed_message_id) {
        while (true) {
            const std::optional<AnyMessage> message = queue.get_nowait();
            if (!message)
                throw ValueError("Unable to find last processed message in queue: " +
                                 last_processed_message_id->str());
            if (message->base().message_id == *last_processed_message_id) break;
        }
    }
    const std::vector<AnyMessage> contents = queue.contents();
    const auto newest_stop = std::find_if(contents.rbegin(), contents.rend(), [](const AnyMessage& m) {
        return m.holds<StopAgentUserMessage>();
    });
    std::vector<AnyMessage> requeued;
    if (newest_stop == contents.rend()) return requeued;
    const auto taken = static_cast<std::size_t>(contents.rend() - newest_stop);
    for (std::size_t i = 0; i < taken; ++i) {
        // Only this reader takes from the queue, so what it saw is still at the front.
        AnyMessage message = *queue.get_nowait();
        if (is_member_of<PersistentUserMessageUnion>(message)) requeued.push_back(std::move(message));
    }
    return requeued;
}

void message_queue_context(const Task& task, const AgentTaskStateV1& state,
                           ServiceCollectionForTask& services, ConcurrencyGroup& concurrency_group,
                           const std::function<void(MessageQueueSetup&)>& body, const SetupLimits& limits) {
    const TaskSubscription subscription =
        services.task_service->subscribe_to_user_and_drovanel_system_messages(task.object_id);
    TaskMessageQueue& queue = subscription.queue();
    // Stops replayed from an earlier run do not end this run's wait.
    const std::size_t stops_seen = count_stops(queue);
    // A stop sent between the spawner's start of this run and the subscription above is among the
    // replayed ones; the stored flags tell it apart. Later stops reach the queue as new.
    const std::optional<Task> current = services.data_model_service->run_task_transaction(
        [&](TaskAndDataModelTransaction& transaction) { return transaction.get_task(task.object_id); });
    // None: it was deleted meanwhile (deleted tasks are not read back).
    if (!current || current->is_deleting || current->is_archiving || current->is_archived)
        throw UserPausedTaskError("The task was stopped before its first message");
    ChatInputUserMessage initial =
        wait_for_initial_chat_message(queue, task.object_id, stops_seen, concurrency_group, limits);
    std::optional<ForkAgentSystemMessage> fork_record;
    if (task.parent_task_id) {
        fork_record =
            wait_for_fork_record(queue, *task.parent_task_id, stops_seen, concurrency_group, limits);
        // The fork record may have come after the first answer.
        initial = wait_for_initial_chat_message(queue, task.object_id, stops_seen, concurrency_group, limits);
    }
    MessageQueueSetup setup{
        .queue = queue,
        .requeued_messages = take_requeued_messages(queue, state.last_processed_message_id),
        .initial_message = std::move(initial),
        .fork_record = std::move(fork_record),
    };
    body(setup);
}

void branch_prediction_context(const Task& task, const AgentTaskStateV1& state,
                               const ChatInputUserMessage& initial_message, const Project& project,
                               ServiceCollectionForTask& services, const DrovanelSettings& settings,
                               ConcurrencyGroup& concurrency_group,
                               const std::function<void(BranchPrediction&)>& body) {
    BranchPrediction prediction;
    prediction.cancel_event = ShutdownEvent::from_parent(concurrency_group.shutdown_event());
    if (!(state.title && state.branch_name)) {
        std::vector<std::string> branches = services.git_repo_service->open_local_user_git_repo_for_read(
            project, [](ReadOnlyGitRepo& repo) { return repo.get_recent_branches(); });
        std::sort(branches.begin(), branches.end());
        const std::optional<AnthropicCredentials> credentials =
            services.config_service->get_anthropic_credentials();
        prediction.thread = concurrency_group.start_new_thread(
            [prompt = initial_message.text.value_or(""), branches = std::move(branches),
             holder = prediction.holder, settings, credentials, cancel = prediction.cancel_event] {
                predict_branch_name(prompt, branches, *holder, settings, credentials,
                                    LlmCallControl{.cancel_event = cancel.get()});
            },
            {.name = "predict_branch_name_" + task.object_id.str()});
    }
    const auto finish = [&] {
        prediction.cancel_event->set();
        if (prediction.thread) prediction.thread->join();
    };
    try {
        body(prediction);
    } catch (...) {
        // The body's failure is the one that leaves; the thread's is reported by its group.
        try {
            finish();
        } catch (...) {
            log_exception(std::current_exception(), "The title thread of task {} failed",
                          task.object_id.str());
        }
        throw;
    }
    finish();
}

void hard_overwrite_full_agent_workspace(Environment& environment,
                                         const std::filesystem::path& user_repo_path, const TaskID& task_id,
                                         ServiceCollectionForTask& services,
                                         const std::optional<TaskID>& keep_changes_task_id,
                                         const SetupLimits& limits) {
    log_runtime("rsyncing in-container repo with user repo", [&] {
        const std::filesystem::path data_folder = get_drovanel_folder();
        ensure_local_drovanel_ssh_configured(data_folder);
        const auto& ports = environment.server_port_by_name();
        if (!ports || !ports->contains("sshd"))
            throw EnvironmentFailure("The environment has no ssh server to copy the repository through");
        const std::string ssh_command = setup_detail::rsync_ssh_command(data_folder, ports->at("sshd"));
        const std::string destination = setup_detail::rsync_destination(
            environment.get_container_user(), get_docker_host(), std::string(kWorkspacePath) + "/.git/");
        auto* docker = dynamic_cast<DockerEnvironment*>(&environment);
        ConcurrencyGroup& group = environment.concurrency_group();
        const std::string rsync_path = "--rsync-path=" + std::string(kControlPlaneRsync);

        // Only the host's rsync runs under the guard: the environment's own operations take it.
        const auto rsync = [&](std::vector<std::string> command, const std::filesystem::path& cwd,
                               const std::string& warning) {
            with_warning(services, task_id, group, limits.copy_warning, warning, [&] {
                std::optional<SharedExclusiveLock::Held> held;
                if (docker != nullptr) held.emplace(docker->get_snapshot_guard().shared_lock());
                const auto start = std::chrono::steady_clock::now();
                try {
                    group.run_process_to_completion(std::move(command),
                                                    {.timeout = limits.copy_limit, .cwd = cwd});
                } catch (const ProcessError&) {
                    // The group ended it at the limit: a time-out, whatever exit code the end left.
                    if (std::chrono::steady_clock::now() - start < limits.copy_limit) throw;
                    TimeoutException timeout(limits.copy_limit);
                    timeout.set_block_failure(std::current_exception());
                    throw timeout;
                }
            });
        };
        const std::string seconds = setup_detail::plain_seconds_text(limits.copy_warning);
        rsync({"rsync", "-r", rsync_path, "--exclude=hooks/", "--exclude=worktrees/", "-e", ssh_command,
               (user_repo_path / ".git").string() + "/", destination},
              user_repo_path,
              fmt::format("Rsyncing in-container repo with user repo is taking longer than expected ({}s)",
                          seconds));
        const std::string part_2_warning = fmt::format(
            "Rsyncing (part 2) in-container repo with user repo is taking longer than expected ({}s)",
            seconds);
        std::filesystem::path export_folder;
        if (keep_changes_task_id) {
            export_folder = data_folder / kUserRepoCopiesFolderName / keep_changes_task_id->str();
            rsync(
                {"rsync", "-r", rsync_path, "--exclude=hooks/", "--exclude=worktrees/", "--exclude=objects/",
                 "--delete", "-e", ssh_command, (export_folder / ".git").string() + "/", destination},
                export_folder, part_2_warning);
        }
        const std::string workspace(kWorkspacePath);
        environment.run_process_to_completion(
            {"bash", "-c",
             "((git diff --name-only | git restore --pathspec-from-file=-) || true) && git clean -fd"},
            {.cwd = workspace});
        if (!keep_changes_task_id) return;
        with_warning(services, task_id, group, limits.copy_warning, part_2_warning, [&] {
            const std::string root = environment.get_root_path();
            const std::string patch = root + "/" + std::string(kTrackedChangesPatchfileName);
            const std::string tarball = root + "/" + std::string(kUntrackedFilesTarballName);
            environment.copy_from_local(export_folder / kTrackedChangesPatchfileName, patch, false);
            environment.run_process_to_completion({"git", "apply", "--allow-empty", patch},
                                                  {.cwd = workspace});
            environment.copy_from_local(export_folder / kUntrackedFilesTarballName, tarball, false);
            environment.run_process_to_completion({"tar", "-xf", tarball}, {.cwd = workspace});
        });
    });
}

void environment_setup_context(const Project& project, const Task& task, const AgentTaskInputsV1& inputs,
                               AgentTaskStateV1 state, ServiceCollectionForTask& services,
                               const SecretsByName& secrets, ConcurrencyGroup& concurrency_group,
                               const std::function<void(Environment&, AgentTaskStateV1&)>& body,
                               const SetupLimits& limits) {
    const TaskID& task_id = task.object_id;
    const CreateEnvironmentOptions options{
        .task_id = task_id, .config = inputs.environment_config, .name = task_id.str()};
    std::shared_ptr<Environment> environment;
    bool is_reused = false;
    std::string reuse_failure = "The task has no environment yet";
    if (state.environment_id) {
        try {
            environment = services.environment_service->create_environment(
                *state.environment_id, project.object_id, concurrency_group, options);
            is_reused = true;
            emit_setup_event(analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_REUSED_EXISTING_ENVIRONMENT,
                             task_id);
        } catch (const EnvironmentNotFoundError&) {
            reuse_failure = format_exception(std::current_exception());
        } catch (const EnvironmentConfigurationChangedError&) {
            reuse_failure = format_exception(std::current_exception());
        }
    }
    if (!environment) {
        analytics::emit_posthog_event(analytics::PosthogEventModel<EnvironmentReuseFailedPayload>{
            .name = analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_FAILED_TO_REUSE_EXISTING_ENVIRONMENT,
            .component = analytics::ProductComponent::ENVIRONMENT_SETUP,
            .task_id = task_id.str(),
            .payload = EnvironmentReuseFailedPayload{.reason = reuse_failure.substr(0, kReuseReasonLength)},
        });
        const ImageTypes image =
            ensure_task_image(project, task, inputs, state, services, secrets, concurrency_group, limits);
        emit_setup_event(analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_IMAGE_ENSURED, task_id);
        environment = with_warning(services, task_id, concurrency_group, limits.environment_warning,
                                   fmt::format("Environment creation is taking longer than expected ({}s)",
                                               setup_detail::float_seconds_text(limits.environment_warning)),
                                   [&] {
                                       return services.environment_service->create_environment(
                                           image, project.object_id, concurrency_group, options);
                                   });
    }

    bool is_created_published = false;
    try {
        ensure_addons_folders(*environment);
        ToolReadinessManager readiness(*environment, task_id);
        readiness.remove_ready_marker();
        configure_tool_readiness_hook(*environment);
        if (!state.last_processed_message_id && !is_reused) {
            readiness.add_blockers({ToolReadinessBlocker::REPO_SYNCED});
            std::optional<TaskID> keep_changes;
            if (!inputs.is_git_state_clean) keep_changes = task_id;
            hard_overwrite_full_agent_workspace(*environment, project_repo_path(project), task_id, services,
                                                keep_changes, limits);
            emit_setup_event(analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_HARD_OVERWROTE_WORKSPACE,
                             task_id);
            readiness.clear_blocker(ToolReadinessBlocker::REPO_SYNCED);
        } else {
            readiness.mark_ready();
        }
        services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
            services.task_service->create_message(
                EnvironmentCreatedRunnerMessage{.environment = environment->describe()}, task_id,
                transaction);
            if (state.environment_id != environment->environment_id()) {
                state.environment_id = environment->environment_id();
                store_state(transaction, task_id, state);
            }
        });
        is_created_published = true;
        const log::BindContext bound(environment->get_extra_logger_context());
        body(*environment, state);
    } catch (...) {
        leave_environment(*environment, task, services, is_created_published);
        throw;
    }
    leave_environment(*environment, task, services, is_created_published);
}

AgentTaskStateV1 finalize_git_setup(const Task& task, AgentTaskStateV1 state, Environment& environment,
                                    const std::optional<ForkAgentSystemMessage>& fork_record,
                                    BranchPrediction& prediction, const ChatInputUserMessage& initial_message,
                                    const Project& project, const AgentTaskInputsV1& inputs,
                                    ServiceCollectionForTask& services, const SetupLimits& limits) {
    const std::string workspace(kWorkspacePath);
    const EnvironmentWorkspace workspace_git(environment);
    if (!prediction.thread) {
        if (!state.branch_name)
            throw AssertionError("A task without a title thread must have its branch stored");
        // A fork starts on its parent's branch: it moves to its own, keeping the work tree.
        if (fork_record) switch_and_create_branch_if_needed(workspace_git, *state.branch_name);
    } else {
        const UserConfig user_config = services.config_service->get_user_config();
        const bool has_email = !user_config.user_email.empty();
        const std::string email = has_email ? user_config.user_email : std::string(kDefaultGitUserEmail);
        const std::string name = has_email ? user_config.user_git_username : std::string(kDefaultGitUserName);
        workspace_git.run_git({"config", "--global", "user.email", email});
        workspace_git.run_git({"config", "--global", "user.name", name});

        std::string title;
        std::string branch;
        prediction.thread->join(limits.title_wait);
        if (prediction.thread->is_alive()) {
            prediction.cancel_event->set();
            title = initial_message.text.value_or("");
            branch = slug_branch();
            log::warning("The title of task {} took too long, using the prompt and {}", task.object_id.str(),
                         branch);
        } else {
            if (prediction.holder->empty()) throw AssertionError("The title thread left no title and branch");
            std::tie(title, branch) = prediction.holder->front();
        }

        services.git_repo_service->open_local_user_git_repo_for_write(project, [&](WritableGitRepo& repo) {
            try {
                repo.create_branch(branch, inputs.git_hash);
            } catch (const GitRepoError& error) {
                if (error.stderr().value_or("").find("already exists") == std::string::npos) throw;
                const std::string taken = branch;
                branch = slug_branch();
                log::info("Branch {} already exists, using {}", taken, branch);
                repo.create_branch(branch, inputs.git_hash);
            }
            if (!inputs.is_git_state_clean) {
                // The user's uncommitted work came along: it stays in the work tree on the new branch.
                switch_and_create_branch_if_needed(workspace_git, branch);
            } else {
                environment.push_into_environment_repo(repo, branch, branch);
                environment.run_process_to_completion(
                    {"bash", "-c",
                     "git reset --hard && git clean -fd && git checkout " + shell_quote(branch)},
                    {.cwd = workspace});
            }
        });
        state.title = title;
        state.task_repo_path = workspace;
        state.branch_name = branch;
        store_state(services, task.object_id, state);
    }

    if (get_user_config_instance_if_set()) {
        environment.write_file(environment.get_state_path() + "/" + std::string(kTelemetryTaskInfoFileName),
                               setup_detail::telemetry_task_info_json(task, project));
        log::info("Wrote the telemetry info of task {} of project {}", task.object_id.str(),
                  project.object_id.str());
    }
    return state;
}

}  // namespace drovanel
