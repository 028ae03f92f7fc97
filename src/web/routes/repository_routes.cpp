#include "web/routes/repository_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/text/utf8.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/task_service/task_service.hpp"
#include "web/route_answers.hpp"
#include "web/routes/project_routes.hpp"
#include "web/routes/task_routes.hpp"

namespace drovanel::web {
namespace repository_routes_detail {

constexpr std::string_view kFilesAndFoldersFailure = "Unexpected error getting files and folders";
constexpr std::string_view kFileUrlScheme = "file://";
constexpr std::string_view kArtifactPayloadTypes[] = {"SuggestionsArtifact", "TodoListArtifact",
                                                      "LogsArtifact", "DiffArtifact", "UsageArtifact"};

Project read_project(const ProjectID& project_id, const UserSession& session,
                     const CompleteServiceCollection& services) {
    return session.open_transaction(services, [&](DataModelTransaction& transaction) {
        std::optional<Project> project = transaction.get_project(project_id);
        if (!project) throw HttpException(404, "Project not found");
        return std::move(*project);
    });
}

// The text of the task's artifact file: 404 for an unknown task, a name that is no plain file name
// (refused before any path is made of it) or a missing file.
std::string read_artifact_text(const TaskID& task_id, const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        if (!services.task_service->get_task(task_id, transaction))
            throw HttpException(404, "Task not found");
    });
    const std::string& name = request.path_parameters.at("artifact_name");
    if (!is_plain_artifact_name(name)) throw HttpException(404, "Artifact not found");
    const std::string url = services.task_service->get_artifact_file_url(task_id, name);
    const std::filesystem::path path = url.substr(kFileUrlScheme.size());
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) throw HttpException(404, "Artifact not found");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw HttpException(404, "Artifact not found");
    std::ostringstream content;
    content << file.rdbuf();
    log::debug("Returning artifact at path {}", path.string());
    return decode_utf8_lossy(content.str());
}

}  // namespace repository_routes_detail

using namespace repository_routes_detail;

bool is_plain_artifact_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

HttpResponse get_files_and_folders(const HttpRequest& request, const UserSession& session,
                                   const CompleteServiceCollection& services) {
    const ProjectID project_id = typed_project_id(request);
    const std::optional<std::string> query = request.query_parameter("query");
    if (!query) throw HttpException(422, "Missing query parameter: query");
    const Project project = session.open_transaction(services, [&](DataModelTransaction& transaction) {
        std::optional<Project> found = transaction.get_project(project_id);
        if (!found) throw HttpException(404, "Project not found");
        if (found->organization_reference != session.organization_reference) {
            throw HttpException(403, "You do not have access to this project");
        }
        return std::move(*found);
    });
    try {
        const std::vector<std::string> names =
            services.git_repo_service->open_local_user_git_repo_for_read(project, [&](ReadOnlyGitRepo& repo) {
                std::vector<std::string> found = repo.list_matching_folders(*query);
                std::vector<std::string> files = repo.list_matching_files(*query);
                found.insert(found.end(), std::make_move_iterator(files.begin()),
                             std::make_move_iterator(files.end()));
                return found;
            });
        return json_answer(names);
    } catch (const std::exception& e) {
        log_exception(e, "{}", kFilesAndFoldersFailure);
        throw HttpException(500, std::string(kFilesAndFoldersFailure));
    }
}

HttpResponse get_repo_info(const HttpRequest& request, const UserSession& session,
                           const CompleteServiceCollection& services) {
    const ProjectID project_id = typed_project_id(request);
    const Project project = read_project(project_id, session, services);
    if (!project.is_path_accessible) throw HttpException(404, "Project path not accessible");
    RepoInfo info;
    info.project_id = project_id;
    try {
        services.git_repo_service->open_local_user_git_repo_for_read(project, [&](ReadOnlyGitRepo& repo) {
            info.repo_path = repo.get_repo_path().string();
            info.recent_branches = repo.get_recent_branches();
            info.current_branch = repo.get_current_git_branch();
            info.num_uncommitted_changes = repo.get_num_uncommitted_changes();
        });
    } catch (const FileNotFoundError& e) {
        throw HttpException(500, fmt::format("Could not find repository: {}", e.message()));
    } catch (const std::exception& e) {
        log_exception(e, ExceptionPriority::LOW_PRIORITY, "Unexpected error getting repo info");
        throw HttpException(500, e.what());
    }
    if (info.recent_branches.empty()) {
        throw HttpException(500, fmt::format("Could not find any branches in repository {}", info.repo_path));
    }
    log::info("repoPath: {}, currentBranch: {}, recentBranches: {}, projectId: {}, numUncommittedChanges: {}",
              info.repo_path, info.current_branch, fmt::join(info.recent_branches, ", "), project_id.str(),
              info.num_uncommitted_changes);
    return json_answer(info);
}

HttpResponse get_artifact_data_raw(const HttpRequest& request, const UserSession& session,
                                   const CompleteServiceCollection& services) {
    const TaskID task_id = parse_task_id_text(request);
    return HttpResponse::json(200,
                              json::Json(read_artifact_text(task_id, request, session, services)).dump());
}

HttpResponse get_artifact_data(const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
    const TaskID task_id = typed_task_id(request);
    const std::string text = read_artifact_text(task_id, request, session, services);
    return json_answer(parse_artifact_payload(request.path_parameters.at("artifact_name"), text));
}

ArtifactUnion parse_artifact_payload(std::string_view name, std::string_view text) {
    if (std::find(std::begin(kReadableArtifactTypes), std::end(kReadableArtifactTypes), name) ==
        std::end(kReadableArtifactTypes)) {
        log::error("Unknown artifact type: {}", name);
        throw HttpException(400, fmt::format("Unknown artifact type: {}", name));
    }
    if (text.empty()) throw HttpException(404, "Artifact is empty");
    json::Json payload;
    try {
        payload = json::Json::parse(text);
    } catch (const std::exception& e) {
        log_exception(e, ExceptionPriority::MEDIUM_PRIORITY, "Failed to parse artifact JSON");
        throw HttpException(500, "Invalid artifact JSON");
    }
    if (!payload.is_object() || !payload.contains("object_type")) {
        log::error("Artifact missing object_type field: {}", text);
        throw HttpException(500, "Invalid artifact format");
    }
    const json::Json& object_type = payload["object_type"];
    const std::string type_text =
        object_type.is_string() ? object_type.get<std::string>() : object_type.dump();
    if (std::find(std::begin(kArtifactPayloadTypes), std::end(kArtifactPayloadTypes), type_text) ==
        std::end(kArtifactPayloadTypes)) {
        log::error("Unknown object_type: {}", type_text);
        throw HttpException(500, fmt::format("Unknown artifact object_type: {}", type_text));
    }
    try {
        return model_load<ArtifactUnion>(payload);
    } catch (const ValidationError& e) {
        // The file is the agent's, not the request's: a server failure, not invalid input.
        log_exception(e, "Artifact {} is not a valid {}", name, type_text);
        throw Error(fmt::format("Artifact {} is not a valid {}", name, type_text));
    }
}

}  // namespace drovanel::web
