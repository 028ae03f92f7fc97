#pragma once

// Everything the user configures outside the database: the Anthropic credentials, the secrets of
// `.env`, config.toml, and the user's Claude Code settings and subagents with their watchers.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/credentials.hpp"
#include "core/ids/object_ids.hpp"
#include "core/secrets/secret.hpp"
#include "core/services/service.hpp"
#include "core/user_config/user_config.hpp"

namespace drovanel {

using GlobalAnthropicConfigurationWatcher = std::function<void(const GlobalAnthropicConfiguration&)>;
using ProjectConfigurationWatcher = std::function<void(const ProjectConfiguration&)>;

class ConfigService : public Service {
  public:
    using Service::Service;

    virtual std::optional<AnthropicCredentials> get_anthropic_credentials() const = 0;
    // Stores them; subscription credentials are also kept fresh from now on.
    virtual void set_anthropic_credentials(const AnthropicCredentials& anthropic_credentials) = 0;
    // Forgets the credentials and deletes their file.
    virtual void remove_anthropic_credentials() = 0;

    // Name -> secret; none: every secret.
    virtual std::map<std::string, Secret> get_user_secrets(
        const std::optional<std::vector<std::string>>& secret_names = std::nullopt) const = 0;
    virtual void set_user_secrets(
        const std::map<std::string, std::variant<std::string, Secret>>& secrets) = 0;

    virtual UserConfig get_user_config() const = 0;
    virtual void set_user_config(const UserConfig& config) = 0;

    virtual GlobalAnthropicConfiguration get_global_anthropic_configuration() const = 0;
    // Called on changes of subscription credentials and of the user's Claude settings and subagents.
    virtual void register_global_anthropic_configuration_watcher(
        GlobalAnthropicConfigurationWatcher callback) = 0;
    // Called now and on every change of the workspace's local Claude settings.
    virtual void register_project_configuration_watcher(const ProjectID& project_id,
                                                        const std::filesystem::path& workspace_path,
                                                        ProjectConfigurationWatcher callback) = 0;
};

}  // namespace drovanel
