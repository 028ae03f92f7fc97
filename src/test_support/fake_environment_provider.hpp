#pragma once

// An environment provider that records what it is asked, in order, as "<TAG>: <call> <arguments>",
// and makes local test environments (host_folder_environment.hpp: link drovanel_test_environment).
// For tests of whatever routes to providers.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/enum.hpp"
#include "interfaces/environments/provider.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel::test {

// Records what the service asks of it.
class FakeProvider final : public EnvironmentProvider {
  public:
    FakeProvider(ProviderTag tag, std::vector<std::string>& calls) : tag_(tag), calls_(calls) {}

    ProviderTag get_environment_tag() const override { return tag_; }

    ImageTypes create_image(const ImageConfigTypes& config, const ProjectID& project_id, const SecretsByName&,
                            const std::filesystem::path& folder, const std::string& prefix,
                            const CreateImageOptions&) override {
        record("create_image " + std::string(config_name(config)) + " " + prefix);
        last_tarball_folder = folder;
        if (on_create_image) on_create_image();
        return LocalDockerImage{.image_id = DockerImageID("sha256:1"), .project_id = project_id};
    }
    std::vector<std::string> remove_stale_images(const TaskImageCleanupDataByTaskId& facts,
                                                 const DrovanelSettings&) override {
        record("remove_stale_images " + std::to_string(facts.size()));
        return {name() + "-image"};
    }
    std::shared_ptr<Environment> create_environment(const ImageTypes&, const EnvironmentConfigTypes& config,
                                                    ConcurrencyGroup& group, const std::string& prefix,
                                                    const std::optional<TaskID>&,
                                                    const std::optional<std::string>& name_given) override {
        record("create_environment " + std::string(environment_config_name(config)) + " " + prefix +
               name_given.value_or("-"));
        return make_host_folder_environment(group);
    }
    std::shared_ptr<Environment> start_environment(const EnvironmentIDTypes& id, const ProjectID&,
                                                   const EnvironmentConfigTypes&, const std::string& prefix,
                                                   const std::optional<std::string>&, ConcurrencyGroup& group,
                                                   const std::optional<TaskID>&) override {
        const char* kinds[] = {"container", "local", "sandbox"};
        record(std::string("start_environment ") + kinds[id.index()] + " " +
               std::visit([](const auto& value) { return value.str(); }, id) + " " + prefix);
        return make_host_folder_environment(group);
    }
    EnvironmentConfigTypes get_default_environment_config() const override {
        switch (tag_) {
            case ProviderTag::DOCKER:
                return LocalDockerEnvironmentConfig{};
            case ProviderTag::MODAL:
                return ModalEnvironmentConfig{};
            case ProviderTag::LOCAL:
                return LocalEnvironmentConfig{};
        }
        return LocalEnvironmentConfig{};
    }
    void cleanup(const std::string& prefix) override { record("cleanup " + prefix); }
    void cleanup_at_startup(const std::string& prefix) override { record("cleanup_at_startup " + prefix); }
    ProviderStatusTypes get_status() override {
        OkStatus status;
        status.message = name() + " ok";
        return status;
    }

    std::function<void()> on_create_image;
    std::filesystem::path last_tarball_folder;

  private:
    static std::string_view config_name(const ImageConfigTypes& config) {
        return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::object_type; }, config);
    }
    static std::string_view environment_config_name(const EnvironmentConfigTypes& config) {
        return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::object_type; }, config);
    }
    std::string name() const { return std::string(enum_text(tag_)); }
    void record(const std::string& call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(name() + ": " + call);
    }

    ProviderTag tag_;
    std::vector<std::string>& calls_;
    std::mutex mutex_;
};

}  // namespace drovanel::test
