#pragma once

// The GitLab values of the mirror set-up: the token for user repositories, the mirror repository's
// clone URL and the GitLab server. They are read from the process environment, unless the caching
// task has put them in the in-process override: setting process variables while other threads read
// the environment is a data race, and would hand the token to every child process.
//
//   set_gitlab_environment_override({.token = Secret(token), .project_url = url, .url = server});
//   std::optional<std::string> token = get_gitlab_environment_value(GITLAB_TOKEN_NAME);

#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/secret.hpp"

namespace drovanel {

// The environment variable holding the mirror repository's clone URL.
inline constexpr std::string_view kGitlabProjectUrlName = "GITLAB_PROJECT_URL";
// The mirror repository the caching task points the projects at.
inline constexpr std::string_view kGitlabMirrorProjectUrl = "https://gitlab.com/drovanel/mirrors.git";

struct GitlabEnvironmentOverride {
    Secret token;
    std::string project_url;
    std::string url;
};

// Replaces all three values for the rest of the process (none: back to the process environment).
void set_gitlab_environment_override(std::optional<GitlabEnvironmentOverride> values);

// The value of GITLAB_TOKEN_FOR_USER_REPOS, GITLAB_PROJECT_URL or GITLAB_URL: the override's when set,
// else the process variable's (absent when unset). Any other name reads the process variable.
std::optional<std::string> get_gitlab_environment_value(std::string_view name);

}  // namespace drovanel
