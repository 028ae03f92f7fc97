#pragma once

// What the system knows about GitLab, where backup mirrors of users' repositories live: the variable
// that carries the token, project references, repository URLs, and a small API client for creating,
// deleting and probing mirror projects.
//
//   gitlab_client_from_environment([&](const GitlabClient& gl) {
//       ensure_gitlab_project_exists(gl, {.subgroup = "mirrors/team", .project_name = "repo"});
//   });
//
// URLs that carry a token are Secrets: they never reach a log line or an error text in clear.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_source.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel {

// The environment variable holding the GitLab token for user repositories.
inline constexpr std::string_view GITLAB_TOKEN_NAME = "GITLAB_TOKEN_FOR_USER_REPOS";
// The environment variable naming the GitLab server of the API client.
inline constexpr std::string_view kGitlabUrlName = "GITLAB_URL";
// The public GitLab host: the default server and the host of mirror URLs.
inline constexpr std::string_view kGitlabPublicHost = "gitlab.com";
inline constexpr std::string_view kGitlabDefaultUrl = "https://gitlab.com";

class GitlabTokenMissingError : public Error {
  public:
    using Error::Error;
};

// GitLab answered a request with an error status.
class GitlabApiError : public Error {
  public:
    GitlabApiError(const std::string& message, long status, std::string body)
        : Error(message), status_(status), body_(std::move(body)) {}
    long status() const { return status_; }
    const std::string& body() const { return body_; }

  private:
    long status_;
    std::string body_;
};

// A looked-up project or group does not exist (or is not visible to the token).
class GitlabNotFoundError : public GitlabApiError {
  public:
    using GitlabApiError::GitlabApiError;
};

struct GitlabProjectReference {
    static constexpr std::string_view required_fields[] = {"subgroup", "project_name"};

    std::string subgroup;  // the group path
    std::string project_name;

    // Fields not given are taken from the environment variables of their names (any case);
    // ValidationError when one is given nowhere.
    static GitlabProjectReference from_source(std::optional<std::string> subgroup = std::nullopt,
                                              std::optional<std::string> project_name = std::nullopt,
                                              const SettingsSource& source = SettingsSource::of_process());

    std::string path_with_namespace() const { return subgroup + "/" + project_name; }

    bool operator==(const GitlabProjectReference&) const = default;
};
BOOST_DESCRIBE_STRUCT(GitlabProjectReference, (), (subgroup, project_name))

struct GitlabProject {
    std::int64_t id = 0;
    std::string path_with_namespace;
    // Set while the project waits for its delayed deletion.
    bool is_marked_for_deletion = false;
};

struct GitlabGroup {
    std::int64_t id = 0;
    std::string full_path;
};

// The few calls of GitLab's REST API (v4) the mirrors need, authenticated with a private token.
class GitlabClient {
  public:
    GitlabClient(std::string url, Secret private_token,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The server URL (without credentials when it had any).
    std::string shown_url() const;

    // GitlabNotFoundError when there is no such project or group.
    GitlabProject get_project(std::string_view path_with_namespace) const;
    GitlabGroup get_group(std::string_view full_path) const;
    GitlabProject create_project(const json::Json& data) const;
    void delete_project(std::int64_t project_id) const;

  private:
    json::Json call(std::string_view method, const std::string& path,
                    const std::optional<json::Json>& body) const;

    std::string url_;
    Secret private_token_;
    std::chrono::milliseconds timeout_;
};

// Runs `body` with a client for the server in GITLAB_URL (default: the public GitLab) and the token in
// GITLAB_TOKEN_FOR_USER_REPOS; GitlabTokenMissingError, before any network use, when the token is
// missing or empty.
template <class Body>
decltype(auto) gitlab_client_from_environment(Body&& body);

// "https://gitlab.com/<subgroup>/<project_name>.git"
std::string get_gitlab_remote_url_without_token(const GitlabProjectReference& gitlab_project_reference);
// The same URL with "oauth2" and the token as its user information: only for trusted server-side code.
Secret get_gitlab_remote_url_with_token(const Secret& gitlab_token,
                                        const GitlabProjectReference& gitlab_project_reference);
// "https://oauth2:<token>@" in place of "https://". AssertionError when the URL is no secure web URL or
// already carries oauth2 user information.
Secret inject_token_into_url(std::string_view url, const Secret& gitlab_token);

// Creates the project in its group unless it exists (then nothing changes, whatever the description).
void ensure_gitlab_project_exists(const GitlabClient& gl, const GitlabProjectReference& project_reference,
                                  std::string_view visibility = "private",
                                  const std::optional<std::string>& description = std::nullopt);
// GitlabNotFoundError when there is no such project. Needs owner rights on the group.
void delete_gitlab_project(const GitlabClient& gl, const GitlabProjectReference& project_reference);
// True when the project exists and is not waiting for its deletion.
bool is_project_already_existing(const GitlabClient& gl, const GitlabProjectReference& project_reference);

namespace gitlab_detail {

GitlabClient client_from_environment();

}  // namespace gitlab_detail

template <class Body>
decltype(auto) gitlab_client_from_environment(Body&& body) {
    const GitlabClient client = gitlab_detail::client_from_environment();
    return std::forward<Body>(body)(client);
}

}  // namespace drovanel
