#include "config/gitlab/gitlab_environment.hpp"

#include <mutex>

#include "config/gitlab/gitlab_management.hpp"
#include "config/settings_source.hpp"

namespace drovanel {
namespace gitlab_environment_detail {

struct Override {
    std::mutex mutex;
    std::optional<GitlabEnvironmentOverride> values;
};

Override& process_override() {
    static Override instance;
    return instance;
}

}  // namespace gitlab_environment_detail

void set_gitlab_environment_override(std::optional<GitlabEnvironmentOverride> values) {
    auto& state = gitlab_environment_detail::process_override();
    const std::lock_guard lock(state.mutex);
    state.values = std::move(values);
}

std::optional<std::string> get_gitlab_environment_value(std::string_view name) {
    {
        auto& state = gitlab_environment_detail::process_override();
        const std::lock_guard lock(state.mutex);
        if (state.values) {
            if (name == GITLAB_TOKEN_NAME) return state.values->token.unwrap();
            if (name == kGitlabProjectUrlName) return state.values->project_url;
            if (name == kGitlabUrlName) return state.values->url;
        }
    }
    return SettingsSource::of_process().get(name);
}

}  // namespace drovanel
