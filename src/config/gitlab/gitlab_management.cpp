#include "config/gitlab/gitlab_management.hpp"

#include <fmt/format.h>

#include "config/gitlab/gitlab_environment.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"

namespace drovanel {
namespace gitlab_detail {

// Percent-encodes everything but the unreserved characters, as a single path segment.
std::string encode_path_segment(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool is_unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (is_unreserved) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

GitlabProject project_from(const json::Json& data) {
    if (!data.is_object())
        throw GitlabApiError("GitLab answered with no project: " + data.dump(), 200, data.dump());
    GitlabProject project;
    project.id = data.value("id", std::int64_t{0});
    project.path_with_namespace = data.value("path_with_namespace", std::string());
    for (const char* key : {"marked_for_deletion_at", "marked_for_deletion_on"}) {
        const auto found = data.find(key);
        if (found != data.end() && !found->is_null()) project.is_marked_for_deletion = true;
    }
    return project;
}

GitlabClient client_from_environment() {
    const std::optional<std::string> token = get_gitlab_environment_value(GITLAB_TOKEN_NAME);
    if (!token || token->empty()) {
        throw GitlabTokenMissingError(fmt::format("{} environment variable is not set", GITLAB_TOKEN_NAME));
    }
    const std::optional<std::string> url = get_gitlab_environment_value(kGitlabUrlName);
    GitlabClient client(url && !url->empty() ? *url : std::string(kGitlabDefaultUrl), Secret(*token));
    log::debug("Using GitLab URL: {}", client.shown_url());
    log::debug("GitLab client initialized successfully");
    return client;
}

}  // namespace gitlab_detail

GitlabProjectReference GitlabProjectReference::from_source(std::optional<std::string> subgroup,
                                                           std::optional<std::string> project_name,
                                                           const SettingsSource& source) {
    json::Json data = json::Json::object();
    if (auto value = subgroup ? subgroup : source.get("subgroup")) data["subgroup"] = *value;
    if (auto value = project_name ? project_name : source.get("project_name")) data["project_name"] = *value;
    return model_load<GitlabProjectReference>(data);
}

GitlabClient::GitlabClient(std::string url, Secret private_token, std::chrono::milliseconds timeout)
    : url_(std::move(url)), private_token_(std::move(private_token)), timeout_(timeout) {
    while (url_.ends_with('/')) url_.pop_back();
}

std::string GitlabClient::shown_url() const {
    return http::redact_url_credentials(url_);
}

json::Json GitlabClient::call(std::string_view method, const std::string& path,
                              const std::optional<json::Json>& body) const {
    http::Request request{.method = std::string(method), .url = url_ + "/api/v4" + path, .timeout = timeout_};
    request.headers.emplace_back("PRIVATE-TOKEN", private_token_.unwrap());
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump();
    }
    const http::Response response = http::send(request);
    if (response.status >= 400) {
        const std::string message =
            fmt::format("GitLab {} {} failed with status {}: {}", method,
                        http::redact_url_credentials(request.url), response.status, response.body);
        if (response.status == 404) throw GitlabNotFoundError(message, response.status, response.body);
        throw GitlabApiError(message, response.status, response.body);
    }
    if (response.body.empty()) return nullptr;
    json::Json data = json::Json::parse(response.body, nullptr, false);
    if (data.is_discarded()) {
        throw GitlabApiError(fmt::format("GitLab {} {} answered with no JSON: {}", method,
                                         http::redact_url_credentials(request.url), response.body),
                             response.status, response.body);
    }
    return data;
}

GitlabProject GitlabClient::get_project(std::string_view path_with_namespace) const {
    return gitlab_detail::project_from(
        call("GET", "/projects/" + gitlab_detail::encode_path_segment(path_with_namespace), std::nullopt));
}

GitlabGroup GitlabClient::get_group(std::string_view full_path) const {
    const json::Json data =
        call("GET", "/groups/" + gitlab_detail::encode_path_segment(full_path), std::nullopt);
    if (!data.is_object())
        throw GitlabApiError("GitLab answered with no group: " + data.dump(), 200, data.dump());
    return {.id = data.value("id", std::int64_t{0}), .full_path = data.value("full_path", std::string())};
}

GitlabProject GitlabClient::create_project(const json::Json& data) const {
    return gitlab_detail::project_from(call("POST", "/projects", data));
}

void GitlabClient::delete_project(std::int64_t project_id) const {
    call("DELETE", fmt::format("/projects/{}", project_id), std::nullopt);
}

std::string get_gitlab_remote_url_without_token(const GitlabProjectReference& gitlab_project_reference) {
    return fmt::format("https://{}/{}.git", kGitlabPublicHost,
                       gitlab_project_reference.path_with_namespace());
}

Secret get_gitlab_remote_url_with_token(const Secret& gitlab_token,
                                        const GitlabProjectReference& gitlab_project_reference) {
    return Secret(fmt::format("https://oauth2:{}@{}/{}.git", gitlab_token.unwrap(), kGitlabPublicHost,
                              gitlab_project_reference.path_with_namespace()));
}

Secret inject_token_into_url(std::string_view url, const Secret& gitlab_token) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) {
        throw AssertionError(
            fmt::format("URL must start with https://: {}", http::redact_url_credentials(url)));
    }
    if (url.starts_with("https://oauth2:")) {
        throw AssertionError(
            fmt::format("URL already carries oauth2 credentials: {}", http::redact_url_credentials(url)));
    }
    return Secret(fmt::format("{}oauth2:{}@{}", kScheme, gitlab_token.unwrap(), url.substr(kScheme.size())));
}

void ensure_gitlab_project_exists(const GitlabClient& gl, const GitlabProjectReference& project_reference,
                                  std::string_view visibility,
                                  const std::optional<std::string>& description) {
    const std::string path = project_reference.path_with_namespace();
    log::debug("Creating GitLab repository: {}", path);
    try {
        const GitlabProject project = gl.get_project(path);
        log::debug("Repository {} already exists, so it will not be created and the description is ignored",
                   path);
        if (project.path_with_namespace != path) {
            throw AssertionError(
                fmt::format("Repository path mismatch: {} != {}", project.path_with_namespace, path));
        }
        return;
    } catch (const GitlabNotFoundError&) {
        log::info("Repository {} does not exist, so we will proceed with creating it.", path);
    }
    const GitlabGroup group = gl.get_group(project_reference.subgroup);
    log::debug("Found subgroup: {}", group.full_path);
    const json::Json data = {
        {"name", project_reference.project_name},
        {"path", project_reference.project_name},
        {"namespace_id", group.id},
        {"visibility", visibility},
        {"initialize_with_readme", false},
        {"description", description.value_or("Repository for " + project_reference.project_name)},
    };
    log::debug("Creating repository with data: {}", data.dump());
    const GitlabProject created = gl.create_project(data);
    log::success("Successfully created repository: {}", created.path_with_namespace);
    if (created.path_with_namespace != path) {
        throw AssertionError(fmt::format("Created repository path {} does not match the requested {}",
                                         created.path_with_namespace, path));
    }
}

void delete_gitlab_project(const GitlabClient& gl, const GitlabProjectReference& project_reference) {
    const std::string path = project_reference.path_with_namespace();
    log::info("Deleting GitLab repository: {}", path);
    const GitlabProject project = gl.get_project(path);
    log::debug("Found repository: {}", project.path_with_namespace);
    gl.delete_project(project.id);
    log::success("Successfully deleted repository: {}", path);
}

bool is_project_already_existing(const GitlabClient& gl, const GitlabProjectReference& project_reference) {
    try {
        return !gl.get_project(project_reference.path_with_namespace()).is_marked_for_deletion;
    } catch (const GitlabNotFoundError&) {
        return false;
    }
}

}  // namespace drovanel
