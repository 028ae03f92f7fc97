#pragma once

// The environment service over one provider of each enabled kind.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/primitives/shared_exclusive_lock.hpp"
#include "services/environment/environment_service.hpp"

namespace drovanel {

class GitRepoService;

// What a provider factory is given.
struct ProviderContext {
    const DrovanelSettings& settings;
    // The service's group: the provider's background work and clean-up commands run in it.
    ConcurrencyGroup& concurrency_group;
    // Whether to start the default image pull and the control-plane fetch at once.
    bool should_start_image_downloads_in_background;
};

using ProviderFactory = std::function<std::shared_ptr<EnvironmentProvider>(const ProviderContext& context)>;

// How to make the provider of each kind; a kind that is enabled needs its factory.
struct ProviderFactories {
    ProviderFactory docker;
    ProviderFactory modal;
    ProviderFactory local;
};

// One provider of each enabled kind, in this order.
class ProviderUnion {
  public:
    void add(std::shared_ptr<EnvironmentProvider> provider);
    // ProviderNotFoundError "Could not find provider of type '<tag>'" when that kind is not enabled.
    EnvironmentProvider& get(ProviderTag tag) const;
    const std::map<ProviderTag, std::shared_ptr<EnvironmentProvider>>& by_tag() const { return providers_; }
    bool empty() const { return providers_.empty(); }

  private:
    std::map<ProviderTag, std::shared_ptr<EnvironmentProvider>> providers_;
};

// The facts of every agent task that the stale-image rules need, read in one task transaction.
using TaskImageFactsSource = std::function<TaskImageCleanupDataByTaskId()>;

inline constexpr bool kShouldStartImageDownloadsInBackgroundDefault = true;

struct DefaultEnvironmentServiceOptions {
    ProviderFactories provider_factories;
    // Needed by `remove_stale_images`, which refuses to run without it.
    TaskImageFactsSource task_image_facts;
    // False keeps the start free of downloads.
    bool should_start_image_downloads_in_background = kShouldStartImageDownloadsInBackgroundDefault;
};

class DefaultEnvironmentService final : public EnvironmentService {
  public:
    // The group is the service's own ("environment_service"); the git repository service is held
    // for the providers.
    DefaultEnvironmentService(std::shared_ptr<ConcurrencyGroup> concurrency_group, DrovanelSettings settings,
                              GitRepoService* git_repo_service, DefaultEnvironmentServiceOptions options);

    // Builds the providers and kills what earlier runs left behind.
    void start() override;
    // Stops what is left under the prefix and shuts the service's group down.
    void stop() override;

    ImageTypes ensure_image(const ImageConfigTypes& config, const ProjectID& project_id,
                            const SecretsByName& secrets, const std::filesystem::path& active_repo_path,
                            const std::filesystem::path& cached_repo_path,
                            const EnsureImageOptions& options = {}) override;
    std::vector<std::string> remove_stale_images() override;
    std::shared_ptr<Environment> create_environment(const ImageTypes& image, const ProjectID& project_id,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const CreateEnvironmentOptions& options = {}) override;
    std::shared_ptr<Environment> create_environment(const std::string& environment_id,
                                                    const ProjectID& project_id,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const CreateEnvironmentOptions& options) override;
    std::map<ProviderTag, ProviderStatusTypes> get_provider_statuses() override;

    const DrovanelSettings& settings() const { return settings_; }
    const std::string& environment_prefix() const { return environment_prefix_; }
    bool is_started() const;
    // Shared while an image is built, exclusive while stale images are removed.
    SharedExclusiveLock& image_lock() { return image_lock_; }
    // Shared while a build sends the project's repository tarball, exclusive while it is made anew.
    std::shared_ptr<SharedExclusiveLock> repo_tarball_lock(const ProjectID& project_id);

    std::shared_ptr<Environment> find_live_environment(const EnvironmentTypes& descriptor) override;

  private:
    std::shared_ptr<Environment> remember(std::shared_ptr<Environment> environment);
    // Every provider, for a call outside the providers' lock.
    std::map<ProviderTag, std::shared_ptr<EnvironmentProvider>> providers() const;
    std::shared_ptr<EnvironmentProvider> provider(ProviderTag tag) const;

    DrovanelSettings settings_;
    GitRepoService* git_repo_service_;
    DefaultEnvironmentServiceOptions options_;
    std::string environment_prefix_;

    mutable std::mutex mutex_;
    bool is_started_ = false;
    ProviderUnion providers_;
    std::map<ProjectID, std::shared_ptr<SharedExclusiveLock>> tarball_locks_;
    // By environment id; an entry expires with its environment's last user.
    std::map<std::string, std::weak_ptr<Environment>> live_environments_;

    SharedExclusiveLock image_lock_;
};

}  // namespace drovanel
