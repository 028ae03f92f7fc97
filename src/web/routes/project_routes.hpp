#pragma once

// The project routes (open a folder as a project, list, activate, delete, make a folder a
// repository with a first commit, the most recently used project), the health check, the test-only
// image clean-up, the schema-only routes, the frontend's built files, the request and response
// models the route modules share, and the measurement of the memory the product's containers use.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/user_config/user_config.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/app/app.hpp"
#include "web/auth/sign_in.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// Request and response models.

struct ProjectInitializationRequest {
    static constexpr std::string_view required_fields[] = {"project_path"};
    std::string project_path;
};
BOOST_DESCRIBE_STRUCT(ProjectInitializationRequest, (), (project_path))

struct InitializeGitRepoRequest {
    static constexpr std::string_view required_fields[] = {"project_path"};
    std::string project_path;
};
BOOST_DESCRIBE_STRUCT(InitializeGitRepoRequest, (), (project_path))

struct CreateInitialCommitRequest {
    static constexpr std::string_view required_fields[] = {"project_path"};
    std::string project_path;
};
BOOST_DESCRIBE_STRUCT(CreateInitialCommitRequest, (), (project_path))

struct GitCommitAndPushRequest {
    static constexpr std::string_view required_fields[] = {"commit_message"};
    std::string commit_message;
};
BOOST_DESCRIBE_STRUCT(GitCommitAndPushRequest, (), (commit_message))

struct RepoInfo {
    static constexpr std::string_view required_fields[] = {"repo_path", "current_branch", "recent_branches",
                                                           "project_id", "num_uncommitted_changes"};
    std::string repo_path;
    std::string current_branch;
    std::vector<std::string> recent_branches;
    ProjectID project_id;
    int num_uncommitted_changes = 0;
};
BOOST_DESCRIBE_STRUCT(RepoInfo, (),
                      (repo_path, current_branch, recent_branches, project_id, num_uncommitted_changes))

struct ProviderStatusInfo {
    static constexpr std::string_view required_fields[] = {"provider", "status"};
    ProviderTag provider = ProviderTag::DOCKER;
    ProviderStatusTypes status;
};
BOOST_DESCRIBE_STRUCT(ProviderStatusInfo, (), (provider, status))

struct ConfigStatusResponse {
    static constexpr std::string_view required_fields[] = {"has_email", "has_api_key", "has_privacy_consent",
                                                           "has_telemetry_level"};
    bool has_email = false;
    bool has_api_key = false;
    bool has_privacy_consent = false;
    bool has_telemetry_level = false;
};
BOOST_DESCRIBE_STRUCT(ConfigStatusResponse, (),
                      (has_email, has_api_key, has_privacy_consent, has_telemetry_level))

struct HealthCheckResponse {
    static constexpr std::string_view required_fields[] = {"version", "free_disk_gb", "min_free_disk_gb",
                                                           "free_disk_gb_warn_limit",
                                                           "drovanel_container_ram_used_gb"};
    std::string version;
    double free_disk_gb = 0;
    double min_free_disk_gb = 0;
    double free_disk_gb_warn_limit = 0;
    double drovanel_container_ram_used_gb = 0;
    std::optional<double> docker_ram_limit_gb;
};
BOOST_DESCRIBE_STRUCT(HealthCheckResponse, (),
                      (version, free_disk_gb, min_free_disk_gb, free_disk_gb_warn_limit,
                       drovanel_container_ram_used_gb, docker_ram_limit_gb))

struct EmailConfigRequest {
    static constexpr std::string_view required_fields[] = {"user_email"};
    std::string user_email;
    std::optional<std::string> full_name;
    // ValueError for a text that is not an e-mail address.
    void validate() const;
    bool operator==(const EmailConfigRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmailConfigRequest, (), (user_email, full_name))

struct PrivacyConfigRequest {
    static constexpr std::string_view required_fields[] = {"telemetry_level"};
    int telemetry_level = 0;
    bool is_repo_backup_enabled = false;
};
BOOST_DESCRIBE_STRUCT(PrivacyConfigRequest, (), (telemetry_level, is_repo_backup_enabled))

struct UpdateUserConfigRequest {
    static constexpr std::string_view required_fields[] = {"user_config"};
    UserConfig user_config;
};
BOOST_DESCRIBE_STRUCT(UpdateUserConfigRequest, (), (user_config))

struct DependenciesStatus {
    static constexpr std::string_view required_fields[] = {"docker_installed", "docker_running",
                                                           "mutagen_installed", "git_installed"};
    bool docker_installed = false;
    bool docker_running = false;
    bool mutagen_installed = false;
    bool git_installed = false;
};
BOOST_DESCRIBE_STRUCT(DependenciesStatus, (),
                      (docker_installed, docker_running, mutagen_installed, git_installed))

struct DefaultSystemPromptRequest {
    static constexpr std::string_view required_fields[] = {"default_system_prompt"};
    std::string default_system_prompt;
};
BOOST_DESCRIBE_STRUCT(DefaultSystemPromptRequest, (), (default_system_prompt))

// What the artifact route answers, told apart by `object_type`.
using ArtifactDataResponse = ArtifactUnion;

// Handlers.

HttpResponse set_most_recently_used_project(const HttpRequest& request);
HttpResponse get_most_recently_used_project();
HttpResponse delete_project(const HttpRequest& request, const UserSession& session,
                            const CompleteServiceCollection& services);
HttpResponse get_active_projects(const UserSession& session, const CompleteServiceCollection& services);
HttpResponse initialize_project(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services, ConcurrencyGroup& root_group);
HttpResponse list_projects(const UserSession& session, const CompleteServiceCollection& services);
HttpResponse initialize_git_repository(const HttpRequest& request, const UserSession& session,
                                       ConcurrencyGroup& root_group);
HttpResponse create_initial_commit(const HttpRequest& request, const UserSession& session,
                                   ConcurrencyGroup& root_group);
// Each answers 501: they exist so that the API schema holds their declared types.
HttpResponse _ws_type_streaming_update();
HttpResponse _type_user_config_field();
HttpResponse _element_tags();
// 403 unless integration testing is enabled; else removes the stale images and answers their ids
// under "deleted_images".
HttpResponse trigger_image_cleanup(const UserSession& session, const CompleteServiceCollection& services,
                                   const DrovanelSettings& settings);
// Version, free disk space and the containers' memory; 10^12 free bytes are assumed when the
// database's disk cannot be measured.
HttpResponse get_health_check(const CompleteServiceCollection& services, const DrovanelSettings& settings,
                              ConcurrencyGroup& root_group);
// The frontend's file `filename` (its index.html for a client-side path), from the first build
// folder below `resource_root` that has it; 404 "File not found: {filename}" when neither has.
HttpResponse serve_static(const HttpRequest& request, const std::filesystem::path& resource_root);

// The frontend's build folders below the resource root, in the order they are tried.
std::vector<std::filesystem::path> frontend_build_folders(const std::filesystem::path& resource_root);

// Thrown by `_load_file` when the folder has neither the file nor its index.html.
class StaticFileMissing : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// `filename` in `folder`, or the folder's index.html for a name that is not a regular file there,
// leaves the folder, or is spelled to try to. StaticFileMissing when there is no index.html either.
HttpResponse _load_file(std::string_view filename, const std::filesystem::path& folder);

// The file's content in chunks of 8192 bytes, read as they are asked for.
class FileChunks {
  public:
    static constexpr std::size_t kChunkSize = 8192;
    explicit FileChunks(const std::filesystem::path& path);
    // The next chunk, or nothing at the end.
    std::optional<std::string> next();

  private:
    std::ifstream file_;
};
FileChunks create_file_generator(const std::filesystem::path& path);

// Bytes the product's containers use, and the engine's memory limit when one was seen. Zero and no
// limit when `docker stats` fails or does not answer within 10 seconds.
std::pair<std::int64_t, std::optional<std::int64_t>> _get_drovanel_container_ram_used(
    ConcurrencyGroup& concurrency_group);
// The same over `docker stats --format json` output lines; unreadable lines are skipped.
std::pair<std::int64_t, std::optional<std::int64_t>> sum_container_ram_used(std::string_view output,
                                                                            std::string_view name_prefix);

}  // namespace drovanel::web

DROVANEL_DECLARE_JSON(drovanel::web::ProjectInitializationRequest);
DROVANEL_DECLARE_JSON(drovanel::web::InitializeGitRepoRequest);
DROVANEL_DECLARE_JSON(drovanel::web::CreateInitialCommitRequest);
DROVANEL_DECLARE_JSON(drovanel::web::GitCommitAndPushRequest);
DROVANEL_DECLARE_JSON(drovanel::web::RepoInfo);
DROVANEL_DECLARE_JSON(drovanel::web::ProviderStatusInfo);
DROVANEL_DECLARE_JSON(drovanel::web::ConfigStatusResponse);
DROVANEL_DECLARE_JSON(drovanel::web::HealthCheckResponse);
DROVANEL_DECLARE_JSON(drovanel::web::EmailConfigRequest);
DROVANEL_DECLARE_JSON(drovanel::web::PrivacyConfigRequest);
DROVANEL_DECLARE_JSON(drovanel::web::UpdateUserConfigRequest);
DROVANEL_DECLARE_JSON(drovanel::web::DependenciesStatus);
DROVANEL_DECLARE_JSON(drovanel::web::DefaultSystemPromptRequest);
