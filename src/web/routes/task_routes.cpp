#include "web/routes/task_routes.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/analytics/posthog.hpp"
#include "core/ids/typeid_errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/constants.hpp"
#include "database/database_urls.hpp"
#include "providers/docker/devcontainer.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/task_service/task_errors.hpp"
#include "services/task_service/task_service.hpp"
#include "task_runs/setup/agent_task_setup.hpp"
#include "web/route_answers.hpp"
#include "web/routes/task_message_routes.hpp"

namespace drovanel::web {

namespace task_routes_detail {

std::mutex& disk_source_mutex() {
    static std::mutex mutex;
    return mutex;
}

DiskBytesFreeSource& disk_source() {
    static DiskBytesFreeSource source;
    return source;
}

std::optional<std::uintmax_t> measure_free_bytes(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(path, error);
    if (error) return std::nullopt;
    return space.available;
}

HttpResponse view_answer(const TaskViewTypes& view) {
    return std::visit([](const auto& concrete) { return json_answer(concrete); }, view);
}

// A typed path parameter: a malformed value is invalid input, as a malformed body field is.
template <class Id>
Id typed_id(const HttpRequest& request, const std::string& name) {
    const std::string& text = request.path_parameters.at(name);
    try {
        return Id(text);
    } catch (const std::exception& e) {
        throw ValidationError(std::string(Id::tag), {{.location = name, .message = e.what()}});
    }
}

// Logged as a line of the task's own log view.
template <class... Args>
void log_for_user(const TaskID& task_id, log::FormatString<std::type_identity_t<Args>...> format,
                  Args&&... arguments) {
    const log::BindContext bound{{"task_id", task_id.str()}, {"log_type", std::string(USER_FACING_LOG_TYPE)}};
    log::info(format, std::forward<Args>(arguments)...);
}

// Removes a request's export folder unless the request went through.
class ExportFolderGuard {
  public:
    ExportFolderGuard() = default;
    ExportFolderGuard(const ExportFolderGuard&) = delete;
    ExportFolderGuard& operator=(const ExportFolderGuard&) = delete;
    ~ExportFolderGuard() {
        if (!folder_ || is_kept_) return;
        std::error_code error;
        std::filesystem::remove_all(*folder_, error);
    }
    void watch(std::filesystem::path folder) { folder_ = std::move(folder); }
    void keep() { is_kept_ = true; }

  private:
    std::optional<std::filesystem::path> folder_;
    bool is_kept_ = false;
};

struct RepositoryFacts {
    std::string branch;
    std::string commit;
    std::filesystem::path repo_path;
};

bool is_usable_branch(const std::optional<std::string>& branch) {
    return branch && !branch->empty() && branch->find(' ') == std::string::npos;
}

AgentTaskStateV1& agent_state(Task& task) {
    if (!task.current_state || !std::holds_alternative<AgentTaskStateV1>(*task.current_state)) {
        throw ValueError(fmt::format("Task {} has no agent task state", task.object_id.str()));
    }
    return std::get<AgentTaskStateV1>(*task.current_state);
}

std::string environment_command_path(const Environment& environment, const std::string& path) {
    return environment.to_host_path(path);
}

// The real path inside the environment, links followed; absent when it cannot be resolved.
std::optional<std::filesystem::path> real_path_in(Environment& environment, const std::string& path) {
    const FinishedProcess finished = environment.run_process_to_completion(
        {"realpath", "-e", "--", environment_command_path(environment, path)}, {.is_checked = false});
    if (finished.returncode != 0) return std::nullopt;
    std::string output = finished.stdout;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return std::filesystem::path(environment.to_environment_path(output));
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    const auto relative = candidate.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace task_routes_detail

using namespace task_routes_detail;

void set_disk_bytes_free_source(DiskBytesFreeSource source) {
    const std::lock_guard lock(disk_source_mutex());
    disk_source() = std::move(source);
}

std::optional<std::uintmax_t> _get_disk_bytes_free(const DrovanelSettings& settings) {
    const std::optional<std::filesystem::path> database_path =
        database::maybe_get_db_path(settings.DATABASE_URL);
    if (!database_path) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::exists(*database_path, error)) return std::nullopt;
    DiskBytesFreeSource source;
    {
        const std::lock_guard lock(disk_source_mutex());
        source = disk_source();
    }
    return source ? source(*database_path) : measure_free_bytes(*database_path);
}

void _prevent_action_if_out_of_free_space(const CompleteServiceCollection& services) {
    const UserConfig config = services.config_service->get_user_config();
    constexpr double kGibibyte = 1073741824.0;
    constexpr double kAssumedFreeBytes = 1e12;
    const std::optional<std::uintmax_t> free_bytes = _get_disk_bytes_free(services.settings);
    const double free_gb = (free_bytes ? static_cast<double>(*free_bytes) : kAssumedFreeBytes) / kGibibyte;
    if (free_gb >= config.min_free_disk_gb) return;
    log::warning("Cannot start a task if you have insufficient free space");
    throw HttpException(
        422,
        fmt::format("Insufficient disk space ({:.1f} GB free space required to prevent filling your disk)\n"
                    "Please either free some space (eg, by deleting old tasks) or increase "
                    "min_free_disk_gb in settings.",
                    config.min_free_disk_gb));
}

void _cleanup_task_file_attachments(const TaskID& task_id, const CompleteServiceCollection& services,
                                    DataModelTransaction& transaction) {
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const AnyMessage& message :
         services.task_service->get_saved_messages_for_task(task_id, transaction)) {
        if (const auto* chat = message.get_if<ChatInputUserMessage>()) {
            for (const std::string& file : chat->files) {
                if (seen.insert(file).second) paths.push_back(file);
            }
        }
    }
    if (paths.empty()) return;
    std::optional<std::filesystem::path> folder;
    if (services.settings.CHAT_ATTACHMENTS_DIR) {
        std::error_code error;
        const auto real_folder = std::filesystem::canonical(*services.settings.CHAT_ATTACHMENTS_DIR, error);
        if (!error) folder = real_folder;
    }
    for (const std::string& file_path : paths) {
        try {
            if (!folder) continue;
            const std::filesystem::path path(file_path);
            std::error_code error;
            if (!std::filesystem::is_symlink(path, error) && !std::filesystem::exists(path, error)) continue;
            // The folder holding the entry, resolved; the entry itself is not followed, so a link is
            // removed and never its target.
            const auto parent = std::filesystem::canonical(path.parent_path(), error);
            if (error || !is_within(*folder, parent / path.filename())) continue;
            std::filesystem::remove(parent / path.filename());
            log::debug("Deleted file: {}", file_path);
        } catch (const std::exception& e) {
            log_exception(e, "Failed to delete {}", file_path);
        }
    }
    log::info("Cleaned up {} file(s) for task {}", paths.size(), task_id.str());
}

ImageTypes _fork_image(const ImageTypes& image) {
    if (std::holds_alternative<LocalDockerImage>(image)) return image;
    throw ValueError("Forking is only supported for local Docker images");
}

std::optional<std::size_t> find_fork_snapshot(const std::vector<AnyMessage>& messages,
                                              const AgentMessageID& chat_message_id) {
    std::optional<AgentMessageID> remembered_chat;
    bool is_fork_point_seen = false;
    std::optional<std::size_t> snapshot;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const AnyMessage& message = messages[index];
        const AgentMessageID& id = message.base().message_id;
        if (message.holds<ChatInputUserMessage>()) {
            if (is_fork_point_seen && id != chat_message_id) break;
            remembered_chat = id;
        }
        if (id == chat_message_id) is_fork_point_seen = true;
        if (!is_fork_point_seen) continue;
        if (const auto* taken = message.get_if<AgentSnapshotRunnerMessage>()) {
            if (remembered_chat && taken->for_user_message_id == remembered_chat) snapshot = index;
        }
    }
    return snapshot;
}

TaskID typed_task_id(const HttpRequest& request) {
    return typed_id<TaskID>(request, "task_id");
}

ProjectID typed_project_id(const HttpRequest& request) {
    return typed_id<ProjectID>(request, "project_id");
}

AgentMessageID typed_message_id(const HttpRequest& request) {
    return typed_id<AgentMessageID>(request, "message_id");
}

TaskID parse_task_id_text(const HttpRequest& request, std::string_view detail) {
    try {
        return TaskID(request.path_parameters.at("task_id"));
    } catch (const std::exception&) {
        throw HttpException(422, std::string(detail));
    }
}

std::string first_characters_of(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) ++end;
        ++characters;
    }
    return std::string(text.substr(0, end));
}

TaskAndDataModelTransaction& task_transaction(DataModelTransaction& transaction) {
    return dynamic_cast<TaskAndDataModelTransaction&>(transaction);
}

HttpResponse get_tasks(const HttpRequest& request, const UserSession& session,
                       const CompleteServiceCollection& services, const DrovanelSettings& settings) {
    const ProjectID project_id = validate_project_id(request.path_parameters.at("project_id"));
    log::info("Getting all tasks");
    std::string body = take_answer_buffer();
    std::size_t count = 0;
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        auto& tasks = task_transaction(transaction);
        const std::size_t listed = tasks.count_tasks_for_project(project_id, false);
        body.assign("[");
        count = 0;
        // Outlines: the views read nothing else of a task.
        tasks.for_each_task_outline(project_id, false, [&](Task& task) {
            if (!std::holds_alternative<AgentTaskInputsV1>(task.input_data)) return;
            if (count++ > 0) body += ',';
            model_append_json(body, CodingAgentTaskView(std::move(task), settings), {.is_camel_case = true});
            // Sized once, from the first view: each growth of a large answer copies it into pages
            // mapped anew. Views differ by their prompts and titles; pages never written cost nothing.
            // A kept buffer of that size already is used as it is.
            if (count == 1) body.reserve(2 + listed * (body.size() + body.size() / 2));
        });
    });
    body += ']';
    log::debug("Returning {} tasks", count);
    return HttpResponse::json(200, std::move(body));
}

HttpResponse start_task(const HttpRequest& request, const UserSession& session,
                        const CompleteServiceCollection& services, const DrovanelSettings& settings,
                        ConcurrencyGroup& root_group) {
    const ProjectID project_id = typed_project_id(request);
    const auto body = load_body<StartTaskRequest>(request);
    if (body.prompt.empty()) {
        log::error("Start task request without prompt");
        throw HttpException(422, "Prompt is required");
    }
    _prevent_action_if_out_of_free_space(services);
    log::info("Starting new task with interface {} and prompt: {}...",
              body.interface == TaskInterface::TERMINAL ? "TERMINAL" : "API",
              first_characters_of(body.prompt, 50));
    AgentConfigTypes agent_config = ClaudeCodeSDKAgentConfig{};
    if (body.model == LLMModel::CODEX) agent_config = CodexAgentConfig{};
    const TaskID task_id;
    analytics::emit_posthog_event(analytics::PosthogEventModel<TaskStartRequestedPayload>{
        .name = analytics::DrovanelPosthogEvent::TASK_START_REQUESTED,
        .component = analytics::ProductComponent::TASK,
        .task_id = task_id.str(),
        .payload = TaskStartRequestedPayload{
            .source_branch = body.source_branch.value_or(""),
            .is_including_uncommitted_changes = body.is_including_uncommitted_changes,
            .model = body.model}});
    const bool is_git_state_clean = !body.is_including_uncommitted_changes;
    const Project project = session.open_transaction(services, [&](DataModelTransaction& transaction) {
        auto found = transaction.get_project(project_id);
        if (!found || found->is_deleted)
            throw ValueError(fmt::format("Project {} not found", project_id.str()));
        return *found;
    });
    ExportFolderGuard export_guard;
    const RepositoryFacts facts =
        services.git_repo_service->open_local_user_git_repo_for_read(project, [&](ReadOnlyGitRepo& repo) {
            RepositoryFacts found;
            if (body.is_including_uncommitted_changes) {
                const std::filesystem::path folder =
                    get_drovanel_folder() / kUserRepoCopiesFolderName / task_id.str();
                export_guard.watch(folder);
                std::filesystem::create_directories(folder);
                repo.export_current_repo_state(folder);
            }
            if (is_usable_branch(body.source_branch)) {
                found.branch = *body.source_branch;
            } else {
                log::error("Empty source branch, this is unexpected: {}", body.source_branch.value_or(""));
                try {
                    found.branch = repo.get_current_git_branch();
                } catch (const std::exception&) {
                    found.branch = "";
                }
            }
            // Never handed to git (here or in the task's set-up) as an option.
            if (found.branch.starts_with('-')) throw ValueError("The source branch names no branch");
            if (is_git_state_clean) {
                if (found.branch.empty()) throw ValueError("The source branch names no branch");
                found.commit = repo.get_branch_head_commit_hash(found.branch);
            } else {
                found.commit = repo.get_current_commit_hash();
            }
            found.repo_path = repo.get_repo_path();
            return found;
        });
    AgentTaskInputsV1 inputs;
    inputs.agent_config = agent_config;
    inputs.image_config = LocalDevcontainerImageConfig{
        .devcontainer_json_path = get_devcontainer_json_path_from_repo_or_default(facts.repo_path).string()};
    inputs.environment_config = LocalDockerEnvironmentConfig{};
    inputs.git_hash = facts.commit;
    inputs.initial_branch = facts.branch;
    inputs.is_git_state_clean = is_git_state_clean;
    inputs.system_prompt = project.default_system_prompt;
    Task task;
    task.object_id = task_id;
    task.organization_reference = session.organization_reference;
    task.user_reference = session.user_reference;
    task.project_id = project.object_id;
    task.input_data = inputs;
    ChatInputUserMessage chat;
    chat.text = body.prompt;
    chat.model_name = body.model;
    chat.files = body.files;
    Task created;
    root_group.make_concurrency_group("start_task")->run([&](ConcurrencyGroup&) {
        created = session.open_transaction(services, [&](DataModelTransaction& transaction) {
            Task stored = services.task_service->create_task(task, transaction);
            services.task_service->create_message(chat, task_id, transaction);
            analytics::emit_posthog_event(analytics::PosthogEventModel<ChatInputUserMessage>{
                .name = analytics::DrovanelPosthogEvent::TASK_START_MESSAGE,
                .component = analytics::ProductComponent::TASK,
                .task_id = task_id.str(),
                .payload = chat});
            return stored;
        });
    });
    export_guard.keep();
    TaskViewTypes view = create_initial_task_view(created, settings);
    std::visit([&](auto& concrete) { concrete.add_message(AnyMessage(chat)); }, view);
    return view_answer(view);
}

HttpResponse fork_task(const HttpRequest& request, const UserSession& session,
                       const CompleteServiceCollection& services, const DrovanelSettings& settings) {
    const ProjectID project_id = typed_project_id(request);
    const TaskID parent_id = typed_task_id(request);
    const auto body = load_body<ForkTaskRequest>(request);
    _prevent_action_if_out_of_free_space(services);
    const TaskID child_id;
    analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::NoPayload>{
        .name = analytics::DrovanelPosthogEvent::TASK_FORK_REQUESTED,
        .component = analytics::ProductComponent::TASK,
        .task_id = child_id.str()});
    log::info("Forking task {}", model_dump_json(body));
    std::vector<AnyMessage> added;
    const Task child = session.open_transaction(services, [&](DataModelTransaction& transaction) {
        std::optional<Task> parent = services.task_service->get_task(parent_id, transaction);
        if (!parent) throw ValueError(fmt::format("Task {} not found", parent_id.str()));
        if (!std::holds_alternative<AgentTaskInputsV1>(parent->input_data)) {
            throw ValueError(fmt::format("Task {} is no agent task", parent_id.str()));
        }
        AgentTaskStateV1 state = agent_state(*parent);
        const auto project = transaction.get_project(parent->project_id);
        if (!project || project->is_deleted) {
            throw ValueError(fmt::format("Project {} not found", parent->project_id.str()));
        }
        const std::vector<AnyMessage> history =
            services.task_service->get_saved_messages_for_task(parent_id, transaction);
        const std::optional<std::size_t> snapshot_index = find_fork_snapshot(history, body.chat_message_id);
        const AgentSnapshotRunnerMessage* snapshot =
            snapshot_index ? history[*snapshot_index].get_if<AgentSnapshotRunnerMessage>() : nullptr;
        if (snapshot == nullptr || !snapshot->image) {
            throw HttpException(400, "No snapshot message found to fork from");
        }
        state.image = _fork_image(*snapshot->image);
        state.branch_name.reset();
        state.title.reset();
        state.last_processed_message_id = snapshot->for_user_message_id;
        state.environment_id.reset();
        Task task;
        task.object_id = child_id;
        task.max_seconds = parent->max_seconds;
        task.organization_reference = parent->organization_reference;
        task.user_reference = parent->user_reference;
        task.parent_task_id = parent_id;
        task.project_id = parent->project_id;
        task.input_data = parent->input_data;
        task.current_state = state;
        task.outcome = TaskState::QUEUED;
        Task stored = services.task_service->create_task(task, transaction);
        for (std::size_t index = 0; index <= *snapshot_index; ++index) {
            services.task_service->create_message(history[index], child_id, transaction);
            added.push_back(history[index]);
        }
        ForkAgentSystemMessage fork;
        fork.parent_task_id = parent_id;
        fork.child_task_id = child_id;
        fork.fork_point_chat_message_id = body.chat_message_id;
        services.task_service->create_message(fork, parent_id, transaction);
        services.task_service->create_message(fork, child_id, transaction);
        added.emplace_back(fork);
        analytics::emit_posthog_event(analytics::PosthogEventModel<ForkAgentSystemMessage>{
            .name = analytics::DrovanelPosthogEvent::USER_FORK_AGENT,
            .component = analytics::ProductComponent::TASK,
            .task_id = parent_id.str(),
            .payload = fork});
        ChatInputUserMessage chat;
        chat.text = body.prompt;
        chat.model_name = body.model;
        chat.files = body.files;
        services.task_service->create_message(chat, child_id, transaction);
        added.emplace_back(chat);
        return stored;
    });
    (void)project_id;
    log_for_user(child_id, "Forked task {} from {}", child_id.str(), parent_id.str());
    TaskViewTypes view = create_initial_task_view(child, settings);
    std::visit(
        [&](auto& concrete) {
            for (const AnyMessage& message : added) concrete.add_message(message);
        },
        view);
    return view_answer(view);
}

HttpResponse restore_task(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services) {
    validate_project_id(request.path_parameters.at("project_id"));
    const TaskID task_id = typed_task_id(request);
    log::info("Restoring task {}", task_id.str());
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        try {
            services.task_service->restore_task(task_id, transaction);
        } catch (const TaskNotFound&) {
            throw HttpException(404, "Task not found");
        } catch (const InvalidTaskOperation&) {
            throw HttpException(400, "Task is not in a failed state - cannot restore");
        }
    });
    log_for_user(task_id, "Restored task {}", task_id.str());
    return null_answer();
}

HttpResponse get_file(const HttpRequest& request, const UserSession& session,
                      const CompleteServiceCollection& services) {
    validate_project_id(request.path_parameters.at("project_id"));
    const auto body = load_body<ReadFileRequest>(request);
    const auto [environment_descriptor, file_path, repo_path] =
        session.open_transaction(services, [&](DataModelTransaction& transaction) {
            log::info("Reading file for task {}: {}", request.path_parameters.at("task_id"), body.file_path);
            const TaskID task_id = parse_task_id_text(request);
            std::optional<Task> task = services.task_service->get_task(task_id, transaction);
            if (!task) throw HttpException(404, "Task not found");
            const AgentTaskStateV1* state =
                task->current_state ? std::get_if<AgentTaskStateV1>(&*task->current_state) : nullptr;
            if (state == nullptr || !state->task_repo_path)
                throw HttpException(400, "Task repo path not found");
            const std::filesystem::path repo = state->task_repo_path->lexically_normal();
            const std::filesystem::path requested(body.file_path);
            if (body.file_path.find('\0') != std::string::npos || requested.is_absolute() ||
                !is_within(repo, repo / requested)) {
                throw HttpException(400, "File path is outside the task repository");
            }
            std::optional<EnvironmentTypes> environment =
                services.task_service->get_task_environment(task_id, transaction);
            if (!environment)
                throw ValueError(fmt::format("Task {} has no running environment", task_id.str()));
            return std::make_tuple(*environment, (repo / requested).lexically_normal(), repo);
        });
    const std::shared_ptr<Environment> environment =
        services.environment_service->find_live_environment(environment_descriptor);
    if (!environment) throw ValueError("The task's environment is not running in this process");
    if (!environment->exists(file_path.string())) {
        log::error("File not found: {}", file_path.string());
        throw HttpException(404, "File not found");
    }
    // The check above is lexical; links inside the repository may still lead out of it.
    const std::optional<std::filesystem::path> real_repo = real_path_in(*environment, repo_path.string());
    const std::optional<std::filesystem::path> real_file = real_path_in(*environment, file_path.string());
    if (!real_repo || !real_file || !is_within(*real_repo, *real_file)) {
        throw HttpException(400, "File path is outside the task repository");
    }
    const FinishedProcess size = environment->run_process_to_completion(
        {"stat", "-L", "-c", "%s", "--", environment_command_path(*environment, real_file->string())},
        {.is_checked = false});
    if (size.returncode == 0 && std::strtoull(size.stdout.c_str(), nullptr, 10) > kMaxReadFileBytes) {
        throw HttpException(413, "File is too large to read");
    }
    std::string content;
    try {
        content = environment->read_file(real_file->string());
    } catch (const std::exception& e) {
        log_exception(e, "Failed to read file {}", file_path.string());
        throw HttpException(500, fmt::format("Failed to read file {}", file_path.string()));
    }
    if (content.size() > kMaxReadFileBytes) throw HttpException(413, "File is too large to read");
    return HttpResponse::json(200, json::Json(decode_utf8_lossy(content)).dump());
}

HttpResponse get_task_existence(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services) {
    const ProjectID project_id = typed_project_id(request);
    const TaskID task_id = typed_task_id(request);
    const bool exists = session.open_transaction(services, [&](DataModelTransaction& transaction) {
        const std::optional<Task> task = services.task_service->get_task(task_id, transaction);
        return task && !task->is_deleted && task->project_id == project_id;
    });
    return HttpResponse::json(200, exists ? "true" : "false");
}

HttpResponse delete_task(const HttpRequest& request, const UserSession& session,
                         const CompleteServiceCollection& services) {
    validate_project_id(request.path_parameters.at("project_id"));
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        log::info("Deleting task {}", request.path_parameters.at("task_id"));
        const TaskID task_id = parse_task_id_text(request);
        if (!services.task_service->get_task(task_id, transaction))
            throw HttpException(404, "Task not found");
        if (services.local_sync_service->is_task_synced(task_id)) {
            log::debug("local_sync: unsyncing synced task {} so we can delete it", task_id.str());
            services.local_sync_service->unsync_from_task(task_id, transaction);
        }
        _cleanup_task_file_attachments(task_id, services, transaction);
        try {
            services.task_service->delete_task(task_id, transaction);
        } catch (const TaskNotFound&) {
            throw HttpException(404, "Task not found");
        }
    });
    return null_answer();
}

HttpResponse archive_task(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services) {
    const auto body = load_body<ArchiveTaskRequest>(request);
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        const TaskID task_id = parse_task_id_text(request);
        if (body.is_archived && services.local_sync_service->is_task_synced(task_id)) {
            log::debug("local_sync: unsyncing synced task {} so we can archive it", task_id.str());
            services.local_sync_service->unsync_from_task(task_id, transaction);
        }
        try {
            services.task_service->set_archived(task_id, body.is_archived, transaction);
        } catch (const TaskNotFound&) {
            throw HttpException(404, "Task not found");
        }
    });
    return HttpResponse::json(200, body.is_archived ? "true" : "false");
}

}  // namespace drovanel::web

DROVANEL_DEFINE_JSON(drovanel::web::StartTaskRequest);
DROVANEL_DEFINE_JSON(drovanel::web::ForkTaskRequest);
DROVANEL_DEFINE_JSON(drovanel::web::ArchiveTaskRequest);
DROVANEL_DEFINE_JSON(drovanel::web::ReadFileRequest);
DROVANEL_DEFINE_JSON(drovanel::web::TaskStartRequestedPayload);
