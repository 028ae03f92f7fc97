#include "providers/local/local_provider.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log/log_exception.hpp"

namespace drovanel {

namespace {

ProviderStatusTypes local_status() {
    return OkStatus{{.message = "Local is available", .details = std::nullopt}};
}

// The member of `value` that the local provider handles; ImageConfigError for any other.
template <class Wanted, class Variant>
const Wanted& require(const Variant& value) {
    if (const auto* wanted = std::get_if<Wanted>(&value)) return *wanted;
    throw ImageConfigError(
        fmt::format("The local provider needs a {}, not a {}", Wanted::object_type,
                    std::visit([](const auto& given) { return given.object_type; }, value)));
}

}  // namespace

ImageTypes LocalProvider::create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                                       const SecretsByName& /*secrets*/,
                                       const std::filesystem::path& /*cached_repo_tarball_parent_directory*/,
                                       const std::string& /*environment_prefix*/,
                                       const CreateImageOptions& /*options*/) {
    return build_local_image(require<LocalImageConfig>(config).code_directory, project_id);
}

std::vector<std::string> LocalProvider::remove_stale_images(
    const TaskImageCleanupDataByTaskId& /*task_metadata_by_task_id*/, const DrovanelSettings& /*settings*/) {
    return {};
}

std::shared_ptr<Environment> LocalProvider::create_environment(const ImageTypes& image,
                                                               const EnvironmentConfigTypes& config,
                                                               ConcurrencyGroup& concurrency_group,
                                                               const std::string& environment_prefix,
                                                               const std::optional<TaskID>& /*task_id*/,
                                                               const std::optional<std::string>& /*name*/) {
    return build_local_environment(require<LocalImage>(image), require<LocalEnvironmentConfig>(config),
                                   concurrency_group, environment_prefix, local_status);
}

std::shared_ptr<Environment> LocalProvider::start_environment(const EnvironmentIDTypes& environment_id,
                                                              const ProjectID& project_id,
                                                              const EnvironmentConfigTypes& config,
                                                              const std::string& environment_prefix,
                                                              const std::optional<std::string>& /*name*/,
                                                              ConcurrencyGroup& concurrency_group,
                                                              const std::optional<TaskID>& /*task_id*/) {
    const auto* id = std::get_if<LocalEnvironmentID>(&environment_id);
    if (id == nullptr) throw EnvironmentNotFoundError("The local provider starts only local environments");
    const auto& local_config = require<LocalEnvironmentConfig>(config);
    const std::filesystem::path sandbox = std::filesystem::path(id->str()).lexically_normal();
    const std::filesystem::path directory =
        std::filesystem::absolute(get_local_environment_sandbox_directory(environment_prefix))
            .lexically_normal();
    if (!sandbox.is_absolute() || !sandbox.has_filename() || sandbox.parent_path() != directory) {
        throw EnvironmentNotFoundError(
            fmt::format("{} is not a local sandbox of the prefix '{}'", id->str(), environment_prefix));
    }
    return std::make_shared<LocalEnvironment>(LocalEnvironmentID(sandbox.string()), project_id, local_config,
                                              concurrency_group, local_status);
}

EnvironmentConfigTypes LocalProvider::get_default_environment_config() const {
    return LocalEnvironmentConfig{};
}

void LocalProvider::cleanup(const std::string& environment_prefix) {
    try {
        cleanup_outdated_local_sandboxes(environment_prefix);
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to clean up local sandboxes");
    }
}

ProviderStatusTypes LocalProvider::get_status() {
    return local_status();
}

}  // namespace drovanel
