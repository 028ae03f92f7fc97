#include "web/routes/project_routes.hpp"

#include <cstdlib>
#include <utility>

#include "config/version.hpp"
#include "core/git/git.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/environment_prefix.hpp"
#include "providers/docker/image_deletion.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/project/default_project_service.hpp"
#include "startup/startup_checks.hpp"
#include "web/http_records.hpp"
#include "web/route_answers.hpp"
#include "web/routes/task_routes.hpp"

namespace drovanel::web {
namespace project_routes_detail {

constexpr std::string_view kSchemaOnly = "This endpoint exists only for OpenAPI schema generation";
constexpr Seconds kDockerStatsTimeout{10};
constexpr double kGibibyte = 1073741824.0;
// What the health check reports when the database's disk cannot be measured.
constexpr std::uintmax_t kAssumedFreeDiskBytes = 1000000000000;

// `~` or `~/...` in the user's home folder; a path still relative after that is refused, as it
// would name a folder of the server's working folder.
std::filesystem::path expand_project_path(const std::string& project_path) {
    std::filesystem::path path(project_path);
    if (project_path == "~" || project_path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') throw HttpException(422, "Project path must be absolute");
        path =
            std::filesystem::path(home) / project_path.substr(std::min<std::size_t>(2, project_path.size()));
    }
    if (!path.is_absolute()) throw HttpException(422, "Project path must be absolute");
    return path;
}

void require_folder(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw HttpException(404, fmt::format("Project path does not exist: {}", path.string()));
    }
    if (!std::filesystem::is_directory(path, error)) {
        throw HttpException(400, fmt::format("Project path is not a directory: {}", path.string()));
    }
}

bool has_git_entry(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", error));
}

// Git's own words when it gave some, else the failure's text.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const GitRepoError& e) {
        if (e.stderr() && !e.stderr()->empty()) return *e.stderr();
        return e.what();
    } catch (const ProcessError& e) {
        if (!e.stderr().empty()) return e.stderr();
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Runs `body` in a child group of the root group; its failure is logged and handed back once the
// group has ended.
template <class Body>
std::exception_ptr run_git_step(ConcurrencyGroup& root_group, const std::string& name,
                                std::string_view failure_message, Body&& body) {
    std::exception_ptr kept;
    auto group = root_group.make_concurrency_group(name);
    group->run([&](ConcurrencyGroup& steps) {
        try {
            body(steps);
        } catch (...) {
            kept = std::current_exception();
            log_exception(kept, "{}", failure_message);
        }
    });
    return kept;
}

bool is_safe_static_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// The regular file `name` names inside `real_folder`, links followed, or nothing.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& real_folder,
                                                 std::string_view name) {
    if (name.empty() || !is_safe_static_name(name)) return std::nullopt;
    std::error_code error;
    const auto candidate = std::filesystem::canonical(real_folder / std::filesystem::path(name), error);
    if (error) return std::nullopt;
    const auto [folder_end, candidate_end] =
        std::mismatch(real_folder.begin(), real_folder.end(), candidate.begin(), candidate.end());
    if (folder_end != real_folder.end()) return std::nullopt;
    if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
    return candidate;
}

}  // namespace project_routes_detail

void EmailConfigRequest::validate() const {
    if (!is_valid_email_address(user_email)) throw ValueError("value is not a valid email address");
}

HttpResponse set_most_recently_used_project(const HttpRequest& request) {
    update_most_recently_used_project(validate_project_id(request.path_parameters.at("project_id")));
    return null_answer();
}

HttpResponse get_most_recently_used_project() {
    const std::optional<ProjectID> project_id = get_most_recently_used_project_id();
    if (!project_id) return null_answer();
    return HttpResponse::json(200, json::Json(project_id->str()).dump());
}

HttpResponse delete_project(const HttpRequest& request, const UserSession& session,
                            const CompleteServiceCollection& services) {
    const ProjectID project_id = validate_project_id(request.path_parameters.at("project_id"));
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        const std::optional<Project> project = transaction.get_project(project_id);
        if (!project) throw HttpException(404, "Project not found");
        auto& tasks_transaction = static_cast<TaskAndDataModelTransaction&>(transaction);
        std::vector<Task> tasks;
        for (Task& task : tasks_transaction.get_tasks_for_project(project_id, /*is_archived=*/false)) {
            if (!task.is_deleting && !task.is_deleted) tasks.push_back(std::move(task));
        }
        log::info("Deleting {} tasks for project {}", tasks.size(), project_id.str());
        for (const Task& task : tasks) services.task_service->delete_task(task.object_id, transaction);
        log::info("Successfully deleted {} tasks for project {}", tasks.size(), project_id.str());
        log::info("Deleting project {}", project_id.str());
        services.project_service->delete_project(*project, transaction);
        log::info("Successfully deleted project {}", project_id.str());
    });
    return null_answer();
}

HttpResponse get_active_projects(const UserSession&, const CompleteServiceCollection& services) {
    return json_answer(services.project_service->get_active_projects());
}

HttpResponse initialize_project(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services, ConcurrencyGroup& root_group) {
    using namespace project_routes_detail;
    const auto body = load_body<ProjectInitializationRequest>(request);
    const std::filesystem::path path = expand_project_path(body.project_path);
    require_folder(path);
    if (!has_git_entry(path)) {
        if (is_path_in_git_repo(path)) {
            throw HttpException(400,
                                "Selected directory is inside a git repository. Please select the root of "
                                "the git repository.");
        }
        throw HttpException(400,
                            "Selected directory is not a git repository. Please initialize it first using "
                            "/api/v1/projects/init-git");
    }
    bool has_commits = false;
    auto group = root_group.make_concurrency_group("initialize_project");
    group->run([&](ConcurrencyGroup& checks) {
        has_commits = LocalReadOnlyGitRepo(path, checks).has_any_commits();
    });
    if (!has_commits) {
        throw HttpException(409,
                            "Selected git repository has no commits. Please create an initial commit first.");
    }
    const Project project = session.open_transaction(services, [&](DataModelTransaction& transaction) {
        Project initialized =
            services.project_service->initialize_project(path, session.organization_reference, transaction);
        services.project_service->activate_project(initialized);
        return initialized;
    });
    return json_answer(project);
}

HttpResponse list_projects(const UserSession& session, const CompleteServiceCollection& services) {
    const std::vector<Project> projects =
        session.open_transaction(services, [&](DataModelTransaction& transaction) {
            return transaction.get_projects(session.organization_reference);
        });
    return json_answer(projects);
}

HttpResponse initialize_git_repository(const HttpRequest& request, const UserSession&,
                                       ConcurrencyGroup& root_group) {
    using namespace project_routes_detail;
    const auto body = load_body<InitializeGitRepoRequest>(request);
    const std::filesystem::path path = expand_project_path(body.project_path);
    require_folder(path);
    if (has_git_entry(path)) {
        throw HttpException(400, fmt::format("Directory is already a git repository: {}", path.string()));
    }
    log::info("Initializing git repository at: {}", path.string());
    const std::exception_ptr failure = run_git_step(
        root_group, "initialize_git_repository", "Failed to initialize git repository",
        [&](ConcurrencyGroup& steps) {
            LocalWritableGitRepo::from_new_repository(path, steps).create_commit("Initial commit", true);
        });
    if (failure) {
        throw HttpException(500,
                            fmt::format("Failed to initialize git repository: {}", failure_text(failure)));
    }
    return null_answer();
}

HttpResponse create_initial_commit(const HttpRequest& request, const UserSession&,
                                   ConcurrencyGroup& root_group) {
    using namespace project_routes_detail;
    const auto body = load_body<CreateInitialCommitRequest>(request);
    const std::filesystem::path path = expand_project_path(body.project_path);
    require_folder(path);
    // In a subfolder, `git add -A` would commit every file of the enclosing repository.
    bool is_top_level = false;
    auto check = root_group.make_concurrency_group("create_initial_commit_check");
    check->run([&](ConcurrencyGroup& checks) {
        const FinishedProcess result = checks.run_process_to_completion(
            {"git", "-C", path.string(), "rev-parse", "--show-toplevel"}, {.is_checked = false});
        std::string top = result.stdout;
        while (!top.empty() && (top.back() == '\n' || top.back() == '\r')) top.pop_back();
        std::error_code error;
        is_top_level = result.returncode == 0 &&
                       std::filesystem::equivalent(std::filesystem::path(top), path, error) && !error;
    });
    if (!is_top_level) {
        throw HttpException(400,
                            fmt::format("Directory is not the root of a git repository: {}", path.string()));
    }
    log::info("Creating initial commit in git repository at: {}", path.string());
    const std::exception_ptr failure = run_git_step(
        root_group, "create_initial_commit", "Failed to create initial commit", [&](ConcurrencyGroup& steps) {
            const LocalWritableGitRepo repo(path, steps);
            repo.stage_all_files();
            repo.create_commit("Initial commit", true);
        });
    if (failure) {
        throw HttpException(500, fmt::format("Failed to create initial commit: {}", failure_text(failure)));
    }
    return null_answer();
}

HttpResponse trigger_image_cleanup(const UserSession& session, const CompleteServiceCollection& services,
                                   const DrovanelSettings& settings) {
    if (!settings.TESTING.INTEGRATION_ENABLED) {
        throw HttpException(403, "This endpoint is only available in testing mode");
    }
    log::info("Manual image cleanup triggered by user {}", session.user_reference.str());
    std::vector<std::string> deleted;
    try {
        deleted = services.environment_service->remove_stale_images();
    } catch (const std::exception& e) {
        log_exception(e, "Error during manual image cleanup");
        throw HttpException(500, fmt::format("Failed to cleanup images: {}", e.what()));
    }
    log::info("Manual cleanup completed. Deleted {} images", deleted.size());
    return HttpResponse::json(200, json::Json{{"deleted_images", deleted}}.dump());
}

HttpResponse get_health_check(const CompleteServiceCollection& services, const DrovanelSettings& settings,
                              ConcurrencyGroup& root_group) {
    using namespace project_routes_detail;
    const UserConfig config = services.config_service->get_user_config();
    const double free_bytes =
        static_cast<double>(_get_disk_bytes_free(settings).value_or(kAssumedFreeDiskBytes));
    std::pair<std::int64_t, std::optional<std::int64_t>> ram{0, std::nullopt};
    root_group.make_concurrency_group("get_docker_ram_usage")->run([&](ConcurrencyGroup& group) {
        ram = _get_drovanel_container_ram_used(group);
    });
    HealthCheckResponse health;
    health.version = std::string(get_version());
    health.free_disk_gb = free_bytes / kGibibyte;
    health.min_free_disk_gb = config.min_free_disk_gb;
    health.free_disk_gb_warn_limit = config.free_disk_gb_warn_limit();
    health.drovanel_container_ram_used_gb = static_cast<double>(ram.first) / kGibibyte;
    if (ram.second && *ram.second != 0)
        health.docker_ram_limit_gb = static_cast<double>(*ram.second) / kGibibyte;
    return json_answer(health);
}

HttpResponse _ws_type_streaming_update() {
    throw HttpException(501, std::string(project_routes_detail::kSchemaOnly));
}

HttpResponse _type_user_config_field() {
    throw HttpException(501, std::string(project_routes_detail::kSchemaOnly));
}

HttpResponse _element_tags() {
    throw HttpException(501, std::string(project_routes_detail::kSchemaOnly));
}

std::vector<std::filesystem::path> frontend_build_folders(const std::filesystem::path& resource_root) {
    return {resource_root / "frontend-dist", resource_root / "frontend" / "dist"};
}

FileChunks::FileChunks(const std::filesystem::path& path) : file_(path, std::ios::binary) {
    if (!file_) throw StaticFileMissing(fmt::format("Cannot read {}", path.string()));
}

std::optional<std::string> FileChunks::next() {
    std::string chunk(kChunkSize, '\0');
    file_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(file_.gcount()));
    if (chunk.empty()) return std::nullopt;
    return chunk;
}

FileChunks create_file_generator(const std::filesystem::path& path) {
    return FileChunks(path);
}

HttpResponse _load_file(std::string_view filename, const std::filesystem::path& folder) {
    using namespace project_routes_detail;
    std::error_code error;
    const std::filesystem::path real_folder = std::filesystem::canonical(folder, error);
    if (error) throw StaticFileMissing(fmt::format("No folder {}", folder.string()));
    std::optional<std::filesystem::path> file =
        file_inside(real_folder, filename.empty() ? "index.html" : filename);
    if (!file) file = file_inside(real_folder, "index.html");
    if (!file) throw StaticFileMissing(fmt::format("No index.html in {}", folder.string()));
    const auto size = std::filesystem::file_size(*file, error);
    if (error) throw StaticFileMissing(fmt::format("Cannot read {}", file->string()));
    HttpResponse response{.status = 200};
    response.body.reserve(size);
    FileChunks chunks = create_file_generator(*file);
    while (auto chunk = chunks.next()) response.body += *chunk;
    if (const auto type = known_media_type(*file)) response.headers.set("Content-Type", *type);
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    return response;
}

HttpResponse serve_static(const HttpRequest& request, const std::filesystem::path& resource_root) {
    std::string_view filename = request.path_parameters.count("filename") != 0
                                    ? std::string_view(request.path_parameters.at("filename"))
                                    : std::string_view(request.path);
    while (filename.starts_with('/')) filename.remove_prefix(1);
    for (const auto& folder : frontend_build_folders(resource_root)) {
        try {
            return _load_file(filename, folder);
        } catch (const StaticFileMissing&) {
        }
    }
    throw HttpException(404, fmt::format("File not found: {}", filename.empty() ? "index.html" : filename));
}

std::pair<std::int64_t, std::optional<std::int64_t>> sum_container_ram_used(std::string_view output,
                                                                            std::string_view name_prefix) {
    std::int64_t total = 0;
    std::optional<std::int64_t> limit;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        json::Json stats;
        try {
            stats = json::Json::parse(line);
        } catch (const std::exception&) {
            continue;
        }
        if (!stats.is_object() || !stats.contains("Name") || !stats.contains("MemUsage")) continue;
        if (!stats["Name"].is_string() || !stats["MemUsage"].is_string()) continue;
        const std::string& name = stats["Name"].get_ref<const std::string&>();
        const std::string& usage = stats["MemUsage"].get_ref<const std::string&>();
        if (!name.starts_with(name_prefix) || usage.empty()) continue;
        const auto separator = usage.find(" / ");
        if (separator == std::string::npos) continue;
        const auto used = parse_human_size_bytes(usage.substr(0, separator));
        const auto line_limit = parse_human_size_bytes(usage.substr(separator + 3));
        if (!used) continue;
        total += *used;
        if (line_limit) limit = line_limit;
    }
    return {total, limit};
}

std::pair<std::int64_t, std::optional<std::int64_t>> _get_drovanel_container_ram_used(
    ConcurrencyGroup& concurrency_group) {
    try {
        const FinishedProcess result = concurrency_group.run_process_to_completion(
            {"docker", "stats", "--format", "json", "--no-stream"},
            {.is_checked = true, .timeout = project_routes_detail::kDockerStatsTimeout});
        if (result.is_timed_out) return {0, std::nullopt};
        return sum_container_ram_used(result.stdout, get_standard_environment_prefix());
    } catch (const std::exception& e) {
        log::info("Could not measure the memory of the containers: {}", e.what());
        return {0, std::nullopt};
    }
}

}  // namespace drovanel::web

namespace drovanel {
DROVANEL_DEFINE_JSON(web::ProjectInitializationRequest);
DROVANEL_DEFINE_JSON(web::InitializeGitRepoRequest);
DROVANEL_DEFINE_JSON(web::CreateInitialCommitRequest);
DROVANEL_DEFINE_JSON(web::GitCommitAndPushRequest);
DROVANEL_DEFINE_JSON(web::RepoInfo);
DROVANEL_DEFINE_JSON(web::ProviderStatusInfo);
DROVANEL_DEFINE_JSON(web::ConfigStatusResponse);
DROVANEL_DEFINE_JSON(web::HealthCheckResponse);
DROVANEL_DEFINE_JSON(web::EmailConfigRequest);
DROVANEL_DEFINE_JSON(web::PrivacyConfigRequest);
DROVANEL_DEFINE_JSON(web::UpdateUserConfigRequest);
DROVANEL_DEFINE_JSON(web::DependenciesStatus);
DROVANEL_DEFINE_JSON(web::DefaultSystemPromptRequest);
}  // namespace drovanel
