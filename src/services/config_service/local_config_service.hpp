#pragma once

// The configuration service on the user's machine: credentials.json, .env and config.toml in the
// data folder, and the Claude Code settings and subagents under ~/.claude and each workspace's
// .claude folder, watched for changes.
//
// Credentials are replaced atomically (readers get an immutable record). Setting and removing them
// is serialised, so at most one token refresh thread ever runs. Watcher callbacks run outside every
// lock; one failing callback is logged and the others still run.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs_watch/file_observer.hpp"
#include "core/threads/events.hpp"
#include "services/config_service/anthropic_oauth.hpp"
#include "services/config_service/config_service.hpp"

namespace drovanel {

inline constexpr Seconds kTokenRefreshWakeInterval{30.0};

struct LocalConfigServiceOptions {
    // None: the files in the data folder and the user's home folder.
    std::optional<std::filesystem::path> secret_file_path;
    std::optional<std::filesystem::path> credentials_file_path;
    std::optional<std::filesystem::path> user_config_path;
    std::optional<std::filesystem::path> home_folder;
    // The token endpoint the refresh posts to.
    std::optional<AnthropicOauthEndpoints> endpoints;
    WallClock now = [] { return std::chrono::system_clock::now(); };
    Seconds token_refresh_wake_interval = kTokenRefreshWakeInterval;
    // The sign-in that `stop` cancels when it stores here. None: the process's.
    AnthropicOauthSignIn* oauth_sign_in = nullptr;
};

class LocalConfigService final : public ConfigService {
  public:
    LocalConfigService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                       LocalConfigServiceOptions options = {});
    ~LocalConfigService() override;

    void start() override;
    void stop() override;

    std::optional<AnthropicCredentials> get_anthropic_credentials() const override;
    void set_anthropic_credentials(const AnthropicCredentials& anthropic_credentials) override;
    void remove_anthropic_credentials() override;

    std::map<std::string, Secret> get_user_secrets(
        const std::optional<std::vector<std::string>>& secret_names = std::nullopt) const override;
    void set_user_secrets(const std::map<std::string, std::variant<std::string, Secret>>& secrets) override;

    UserConfig get_user_config() const override;
    void set_user_config(const UserConfig& config) override;

    GlobalAnthropicConfiguration get_global_anthropic_configuration() const override;
    void register_global_anthropic_configuration_watcher(
        GlobalAnthropicConfigurationWatcher callback) override;
    void register_project_configuration_watcher(const ProjectID& project_id,
                                                const std::filesystem::path& workspace_path,
                                                ProjectConfigurationWatcher callback) override;

    const std::filesystem::path& secret_file_path() const { return secret_file_path_; }
    const std::filesystem::path& credentials_file_path() const { return credentials_file_path_; }
    bool has_token_refresh_thread() const;

  private:
    using CredentialsPtr = std::shared_ptr<const AnthropicCredentials>;

    CredentialsPtr current_credentials() const;
    // Makes `next` current and writes the file (none: deletes it), in one step with respect to the
    // refresh thread's commits.
    void store_credentials(CredentialsPtr next);
    // Called with change_mutex_ held.
    void start_token_refresh_thread();
    void stop_token_refresh_thread();
    void token_refresh_loop(const std::shared_ptr<ShutdownEvent>& stop_event);
    void token_refresh_pass(const std::shared_ptr<ShutdownEvent>& stop_event);

    void load_global_settings();
    void load_local_settings(const std::string& workspace);
    void load_subagents();
    void on_claude_file_changed(const FileChange& change);
    void notify_global_watchers();
    void notify_project_watcher(const std::string& workspace);

    std::filesystem::path secret_file_path_;
    std::filesystem::path credentials_file_path_;
    std::filesystem::path user_config_path_;
    std::filesystem::path claude_folder_;
    AnthropicOauthEndpoints endpoints_;
    WallClock now_;
    Seconds token_refresh_wake_interval_;
    AnthropicOauthSignIn* oauth_sign_in_;

    // Serialises set and remove: the refresh thread's start and stop happen exactly once per change.
    mutable std::mutex change_mutex_;
    std::shared_ptr<ShutdownEvent> token_refresh_stop_event_;
    std::shared_ptr<ObservableThread> token_refresh_thread_;
    // Orders replacements of the credentials with their file writes (set, remove and refresh).
    std::mutex store_mutex_;
    // Guards the pointer only; readers copy it.
    mutable std::mutex credentials_mutex_;
    CredentialsPtr anthropic_credentials_;

    // The settings lock: the Claude settings, the subagents and the project watchers.
    mutable std::mutex settings_mutex_;
    std::optional<json::Json> global_settings_;
    std::map<std::string, std::optional<json::Json>> local_settings_;
    std::optional<std::map<std::string, std::string>> subagents_;
    std::map<std::string, std::pair<ProjectID, ProjectConfigurationWatcher>> project_watchers_;

    // Orders reads and rewrites of .env.
    mutable std::mutex secrets_mutex_;

    mutable std::mutex watchers_mutex_;
    std::vector<GlobalAnthropicConfigurationWatcher> global_watchers_;

    std::mutex observers_mutex_;
    std::unique_ptr<FileObserver> claude_observer_;
    std::map<std::string, std::unique_ptr<FileObserver>> project_observers_;
};

}  // namespace drovanel
