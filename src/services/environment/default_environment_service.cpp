#include "services/environment/default_environment_service.hpp"

#include <fmt/format.h>

#include "core/analytics/posthog.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/models/enum.hpp"
#include "core/primitives/log_runtime.hpp"
#include "services/environment/repo_tarball.hpp"

namespace drovanel {

void ProviderUnion::add(std::shared_ptr<EnvironmentProvider> provider) {
    const ProviderTag tag = provider->get_environment_tag();
    providers_[tag] = std::move(provider);
}

EnvironmentProvider& ProviderUnion::get(ProviderTag tag) const {
    const auto found = providers_.find(tag);
    if (found == providers_.end()) {
        throw ProviderNotFoundError(fmt::format("Could not find provider of type '{}'", enum_text(tag)));
    }
    return *found->second;
}

namespace {

template <class Id>
EnvironmentIDTypes environment_id_as(const std::string& text) {
    return Id(text);
}

}  // namespace

DefaultEnvironmentService::DefaultEnvironmentService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                                                     DrovanelSettings settings,
                                                     GitRepoService* git_repo_service,
                                                     DefaultEnvironmentServiceOptions options)
    : EnvironmentService(std::move(concurrency_group)),
      settings_(std::move(settings)),
      git_repo_service_(git_repo_service),
      options_(std::move(options)),
      environment_prefix_(get_environment_prefix(settings_)) {}

bool DefaultEnvironmentService::is_started() const {
    const std::lock_guard lock(mutex_);
    return is_started_;
}

std::map<ProviderTag, std::shared_ptr<EnvironmentProvider>> DefaultEnvironmentService::providers() const {
    const std::lock_guard lock(mutex_);
    return providers_.by_tag();
}

std::shared_ptr<EnvironmentProvider> DefaultEnvironmentService::provider(ProviderTag tag) const {
    const std::lock_guard lock(mutex_);
    providers_.get(tag);  // throws ProviderNotFoundError for a kind that is not enabled
    return providers_.by_tag().at(tag);
}

void DefaultEnvironmentService::start() {
    const ProviderContext context{settings_, concurrency_group(),
                                  options_.should_start_image_downloads_in_background};
    ProviderUnion built;
    const std::pair<bool, const ProviderFactory*> kinds[] = {
        {settings_.DOCKER_PROVIDER_ENABLED, &options_.provider_factories.docker},
        {settings_.MODAL_PROVIDER_ENABLED, &options_.provider_factories.modal},
        {settings_.LOCAL_PROVIDER_ENABLED, &options_.provider_factories.local},
    };
    const ProviderTag tags[] = {ProviderTag::DOCKER, ProviderTag::MODAL, ProviderTag::LOCAL};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const auto& [is_enabled, factory] = kinds[i];
        if (!is_enabled) continue;
        if (!*factory) {
            throw ProviderError(
                fmt::format("No provider of type '{}' is available in this program", enum_text(tags[i])));
        }
        built.add((*factory)(context));
    }
    {
        const std::lock_guard lock(mutex_);
        providers_ = std::move(built);
        is_started_ = true;
    }
    log_runtime("cleaning up docker containers", [&] {
        for (const auto& [tag, provider] : providers()) provider->cleanup_at_startup(environment_prefix_);
    });
}

void DefaultEnvironmentService::stop() {
    if (!is_started()) return;
    for (const auto& [tag, provider] : providers()) provider->cleanup(environment_prefix_);
    concurrency_group().shutdown();
    const std::lock_guard lock(mutex_);
    is_started_ = false;
}

std::shared_ptr<SharedExclusiveLock> DefaultEnvironmentService::repo_tarball_lock(
    const ProjectID& project_id) {
    const std::lock_guard lock(mutex_);
    auto& held = tarball_locks_[project_id];
    if (!held) held = std::make_shared<SharedExclusiveLock>();
    return held;
}

ImageTypes DefaultEnvironmentService::ensure_image(const ImageConfigTypes& config,
                                                   const ProjectID& project_id, const SecretsByName& secrets,
                                                   const std::filesystem::path& active_repo_path,
                                                   const std::filesystem::path& cached_repo_path,
                                                   const EnsureImageOptions& options) {
    const auto image_lock = image_lock_.shared_lock();
    const std::shared_ptr<EnvironmentProvider> chosen = provider(get_environment_tag(config));

    // Builds of one project share its tarball; making it anew waits until none is sending it, and a
    // build that waited finds it made.
    const std::filesystem::path tarball = cached_repo_path / kRepoTarballName;
    const std::shared_ptr<SharedExclusiveLock> project_lock = repo_tarball_lock(project_id);
    {
        const auto exclusive = project_lock->exclusive_lock();
        if (options.force_tarball_refresh || !std::filesystem::exists(tarball)) {
            log_runtime("Creating repo tarball",
                        [&] { create_archived_repo(active_repo_path, tarball, concurrency_group()); });
            emit_environment_setup_event(
                analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_REPO_ARCHIVE_CREATED, options.task_id);
        }
    }
    const auto sending = project_lock->shared_lock();
    ImageTypes image =
        chosen->create_image(config, project_id, secrets, cached_repo_path, environment_prefix_,
                             CreateImageOptions{.task_id = options.task_id,
                                                .task_specific_context = options.task_specific_context});
    emit_environment_setup_event(analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_IMAGE_CREATED,
                                 options.task_id);
    return image;
}

std::vector<std::string> DefaultEnvironmentService::remove_stale_images() {
    const auto image_lock = image_lock_.exclusive_lock();
    // Without the facts every image would look unused: refuse rather than delete what tasks need.
    if (!options_.task_image_facts)
        throw AssertionError("The environment service has no source of task facts");
    const TaskImageCleanupDataByTaskId facts = options_.task_image_facts();
    std::vector<std::string> deleted;
    for (const auto& [tag, provider] : providers()) {
        std::vector<std::string> ids = provider->remove_stale_images(facts, settings_);
        deleted.insert(deleted.end(), ids.begin(), ids.end());
    }
    return deleted;
}

std::shared_ptr<Environment> DefaultEnvironmentService::create_environment(
    const ImageTypes& image, const ProjectID& /*project_id*/, ConcurrencyGroup& concurrency_group,
    const CreateEnvironmentOptions& options) {
    const std::shared_ptr<EnvironmentProvider> chosen = provider(get_environment_tag(image));
    const EnvironmentConfigTypes config =
        options.config ? *options.config : chosen->get_default_environment_config();
    return remember(chosen->create_environment(image, config, concurrency_group, environment_prefix_,
                                               options.task_id, options.name));
}

std::shared_ptr<Environment> DefaultEnvironmentService::create_environment(
    const std::string& environment_id, const ProjectID& project_id, ConcurrencyGroup& concurrency_group,
    const CreateEnvironmentOptions& options) {
    if (!options.config) {
        throw AssertionError("Restarting environment " + environment_id + " needs its configuration");
    }
    const EnvironmentConfigTypes& config = *options.config;
    // The configuration's kind, not its tag, chooses the provider and the kind of id.
    const auto [tag, id] = std::visit(
        [&](const auto& kind) -> std::pair<ProviderTag, EnvironmentIDTypes> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ModalEnvironmentConfig>) {
                return {ProviderTag::MODAL, environment_id_as<ModalSandboxObjectID>(environment_id)};
            } else if constexpr (std::is_same_v<Kind, LocalDockerEnvironmentConfig>) {
                return {ProviderTag::DOCKER, environment_id_as<DockerContainerID>(environment_id)};
            } else {
                static_assert(std::is_same_v<Kind, LocalEnvironmentConfig>,
                              "a new kind of environment configuration");
                return {ProviderTag::LOCAL, environment_id_as<LocalEnvironmentID>(environment_id)};
            }
        },
        config);
    return remember(provider(tag)->start_environment(id, project_id, config, environment_prefix_,
                                                     options.name, concurrency_group, options.task_id));
}

std::shared_ptr<Environment> DefaultEnvironmentService::remember(std::shared_ptr<Environment> environment) {
    if (!environment) return environment;
    const std::lock_guard lock(mutex_);
    std::erase_if(live_environments_, [](const auto& entry) { return entry.second.expired(); });
    live_environments_[environment->environment_id()] = environment;
    return environment;
}

std::shared_ptr<Environment> DefaultEnvironmentService::find_live_environment(
    const EnvironmentTypes& descriptor) {
    const std::string id = std::visit(
        [](const auto& described) { return std::string(described.environment_id.str()); }, descriptor);
    const std::lock_guard lock(mutex_);
    const auto found = live_environments_.find(id);
    return found == live_environments_.end() ? nullptr : found->second.lock();
}

std::map<ProviderTag, ProviderStatusTypes> DefaultEnvironmentService::get_provider_statuses() {
    std::map<ProviderTag, ProviderStatusTypes> statuses;
    for (const auto& [tag, provider] : providers()) statuses.emplace(tag, provider->get_status());
    return statuses;
}

}  // namespace drovanel
