#pragma once

// Stand-ins for the configuration and project services of a task service under test: what a test
// sets is what the task service reads, and the watchers it registers are kept for the test to call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/assertion_error.hpp"
#include "services/config_service/config_service.hpp"
#include "services/project/project_service.hpp"

namespace drovanel::test {

// The configuration the service reads: what a test sets, and the watcher it registered.
class FakeConfigService final : public ConfigService {
  public:
    FakeConfigService() : ConfigService(std::make_shared<ConcurrencyGroup>("config")) {}

    std::optional<AnthropicCredentials> get_anthropic_credentials() const override {
        const std::lock_guard lock(mutex);
        return global.anthropic_credentials;
    }
    void set_anthropic_credentials(const AnthropicCredentials&) override {}
    void remove_anthropic_credentials() override {}
    std::map<std::string, Secret> get_user_secrets(
        const std::optional<std::vector<std::string>>&) const override {
        const std::lock_guard lock(mutex);
        return user_secrets;
    }
    void set_user_secrets(const std::map<std::string, std::variant<std::string, Secret>>&) override {}
    UserConfig get_user_config() const override {
        const std::lock_guard lock(mutex);
        UserConfig config;
        config.is_claude_settings_synchronized = is_claude_settings_synchronized;
        config.verifier_run_frequency = verifier_run_frequency;
        config.user_email = user_email;
        config.user_git_username = user_git_username;
        config.max_snapshot_size_bytes = max_snapshot_size_bytes;
        return config;
    }
    void set_user_config(const UserConfig&) override {}
    GlobalAnthropicConfiguration get_global_anthropic_configuration() const override {
        const std::lock_guard lock(mutex);
        if (is_global_configuration_failing) throw ValueError("the credentials file is unreadable");
        return global;
    }
    void register_global_anthropic_configuration_watcher(
        GlobalAnthropicConfigurationWatcher callback) override {
        const std::lock_guard lock(mutex);
        watcher = std::move(callback);
    }
    void register_project_configuration_watcher(const ProjectID&, const std::filesystem::path&,
                                                ProjectConfigurationWatcher) override {}

    mutable std::mutex mutex;
    GlobalAnthropicConfiguration global;
    bool is_claude_settings_synchronized = false;
    std::string verifier_run_frequency = "manual";
    std::string user_email;
    std::string user_git_username;
    std::map<std::string, Secret> user_secrets;
    std::int64_t max_snapshot_size_bytes = UserConfig{}.max_snapshot_size_bytes;
    bool is_global_configuration_failing = false;
    GlobalAnthropicConfigurationWatcher watcher;
};

class FakeProjectService final : public ProjectService {
  public:
    FakeProjectService() : ProjectService(std::make_shared<ConcurrencyGroup>("project")) {}

    std::vector<Project> get_active_projects() override {
        std::function<void()> hook;
        {
            const std::lock_guard lock(mutex);
            hook = on_get_active_projects;
        }
        if (hook) hook();
        const std::lock_guard lock(mutex);
        return active_projects;
    }
    void activate_project(const Project&) override {}
    Project initialize_project(const std::filesystem::path&, const OrganizationReference&,
                               DataModelTransaction&) override {
        throw AssertionError("not used");
    }
    void register_watcher(ProjectConfigurationChangeWatcher callback) override {
        watcher = std::move(callback);
    }
    ProjectConfiguration get_current_project_configuration(const Project&) override { return configuration; }
    void delete_project(const Project&, DataModelTransaction&) override {}

    ProjectConfiguration configuration;
    ProjectConfigurationChangeWatcher watcher;

    // Guards the two below.
    mutable std::mutex mutex;
    std::vector<Project> active_projects;
    // Runs on every call before the projects are returned (may throw).
    std::function<void()> on_get_active_projects;
};

}  // namespace drovanel::test
