#include "providers/docker/docker_provider.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/credentials.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/process_errors.hpp"
#include "core/utils/process_env.hpp"
#include "core/utils/text.hpp"
#include "providers/common/record_file.hpp"
#include "providers/docker/container_setup.hpp"
#include "providers/docker/docker_errors.hpp"
#include "providers/docker/image_build.hpp"
#include "providers/docker/image_deletion.hpp"
#include "providers/docker/outdated_docker.hpp"

namespace drovanel {

namespace {

// The arguments as a list literal, "None" for none: how the refusal names both configurations.
std::string list_form(const std::optional<std::vector<std::string>>& arguments) {
    if (!arguments) return "None";
    std::string text = "[";
    for (std::size_t i = 0; i < arguments->size(); ++i) {
        if (i > 0) text += ", ";
        text += quoted_literal((*arguments)[i]);
    }
    return text + "]";
}

// The value after "--name" in recorded creation arguments.
std::optional<std::string> recorded_container_name(const std::vector<std::string>& arguments) {
    const auto flag = std::find(arguments.begin(), arguments.end(), "--name");
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return std::nullopt;
    return *std::next(flag);
}

// Docker prints ids shortened or whole; one is a prefix of the other.
bool is_same_container(const std::string& recorded_id, const std::string& listed_id) {
    if (recorded_id.empty() || listed_id.empty()) return false;
    const std::size_t common = std::min(recorded_id.size(), listed_id.size());
    return recorded_id.compare(0, common, listed_id, 0, common) == 0;
}

template <class Kind, class Variant>
const Kind& expect_kind(const Variant& value, std::string_view what) {
    const auto* kind = std::get_if<Kind>(&value);
    if (kind == nullptr) {
        const std::string_view type =
            std::visit([](const auto& member) -> std::string_view { return member.object_type; }, value);
        throw AssertionError(fmt::format("Invalid {} type: {}", what, type));
    }
    return *kind;
}

}  // namespace

std::filesystem::path docker_container_ids_path(const std::filesystem::path& data_folder) {
    return data_folder / "providers" / "docker" / "container_ids.json";
}

DockerContainerRecord parse_docker_container_record(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw ValueError("The container record is not valid JSON");
    if (!parsed.is_object()) throw ValueError("The container record is not a JSON object");
    DockerContainerRecord record;
    for (const auto& [container_id, arguments] : parsed.items()) {
        if (!arguments.is_array())
            throw ValueError(fmt::format("The arguments of {} are not a list", container_id));
        std::vector<std::string> texts;
        for (const auto& argument : arguments) {
            if (!argument.is_string())
                throw ValueError(fmt::format("An argument of {} is not a text", container_id));
            texts.push_back(argument.get<std::string>());
        }
        record.insert_or_assign(container_id, std::move(texts));
    }
    return record;
}

std::string serialize_docker_container_record(const DockerContainerRecord& record) {
    const auto quoted = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string text = "{";
    bool is_first_container = true;
    for (const auto& [container_id, arguments] : record) {
        if (!is_first_container) text += ", ";
        is_first_container = false;
        text += quoted(container_id) + ": [";
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (i > 0) text += ", ";
            text += quoted(arguments[i]);
        }
        text += "]";
    }
    return text + "}";
}

DockerContainerRecord load_docker_container_record(const std::filesystem::path& path) {
    return load_record_file<DockerContainerRecord>(path, parse_docker_container_record, "container id data");
}

DockerProvider::DockerProvider(ConcurrencyGroup& concurrency_group, const std::filesystem::path& data_folder)
    : concurrency_group_(concurrency_group),
      container_ids_path_(docker_container_ids_path(data_folder)),
      record_(load_docker_container_record(container_ids_path_)) {}

ImageTypes DockerProvider::create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                                        const SecretsByName& secrets,
                                        const std::filesystem::path& cached_repo_tarball_parent_directory,
                                        const std::string& environment_prefix,
                                        const CreateImageOptions& options) {
    const auto& devcontainer_config = expect_kind<LocalDevcontainerImageConfig>(config, "config");
    const std::string tag = environment_prefix + project_id.str() + ":" + generate_id();
    return build_local_devcontainer_image(devcontainer_config, cached_repo_tarball_parent_directory,
                                          project_id, tag, concurrency_group_,
                                          {.task_id = options.task_id,
                                           .secrets = secrets,
                                           .task_specific_context = options.task_specific_context});
}

std::vector<std::string> DockerProvider::remove_stale_images(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id, const DrovanelSettings& settings) {
    StaleImageRemoval removal =
        remove_stale_docker_images(task_metadata_by_task_id, settings, concurrency_group_);
    {
        const std::lock_guard lock(record_mutex_);
        std::erase_if(record_, [&](const auto& entry) {
            return std::any_of(removal.removed_container_ids.begin(), removal.removed_container_ids.end(),
                               [&](const DockerContainerID& removed) {
                                   return is_same_container(entry.first, removed.str());
                               });
        });
        save_record_locked();
    }
    log::debug("Docker image cleanup completed");
    return std::move(removal.deleted_image_ids);
}

std::shared_ptr<Environment> DockerProvider::create_environment(const ImageTypes& image,
                                                                const EnvironmentConfigTypes& config,
                                                                ConcurrencyGroup& concurrency_group,
                                                                const std::string& environment_prefix,
                                                                const std::optional<TaskID>& task_id,
                                                                const std::optional<std::string>& name) {
    const auto& docker_image = expect_kind<LocalDockerImage>(image, "image");
    const auto& docker_config = expect_kind<LocalDockerEnvironmentConfig>(config, "config");
    BuiltDockerEnvironment built =
        build_docker_environment(docker_image, docker_config, concurrency_group,
                                 {.task_id = task_id,
                                  .name = name,
                                  .environment_prefix = environment_prefix,
                                  .provider_health_check = [this] { return get_status(); }});
    {
        const std::lock_guard lock(record_mutex_);
        record_.insert_or_assign(built.environment->container_id().str(), std::move(built.create_args));
        save_record_locked();
    }
    return built.environment;
}

std::shared_ptr<Environment> DockerProvider::start_environment(const EnvironmentIDTypes& environment_id,
                                                               const ProjectID& project_id,
                                                               const EnvironmentConfigTypes& config,
                                                               const std::string& environment_prefix,
                                                               const std::optional<std::string>& name,
                                                               ConcurrencyGroup& concurrency_group,
                                                               const std::optional<TaskID>& task_id) {
    const auto* container_id = std::get_if<DockerContainerID>(&environment_id);
    if (container_id == nullptr) throw AssertionError("The Docker provider restarts only Docker containers");
    const auto& docker_config = expect_kind<LocalDockerEnvironmentConfig>(config, "config");

    const std::vector<std::string> current_args = get_base_docker_create_args(
        environment_prefix + name.value_or(""), docker_config.server_port_by_name, concurrency_group);
    std::optional<std::vector<std::string>> recorded_args;
    {
        const std::lock_guard lock(record_mutex_);
        if (const auto found = record_.find(container_id->str()); found != record_.end())
            recorded_args = found->second;
    }
    if (recorded_args != current_args) {
        throw EnvironmentConfigurationChangedError(fmt::format("The configuration has changed to {} from {}",
                                                               list_form(current_args),
                                                               list_form(recorded_args)));
    }

    start_docker_container(*container_id, concurrency_group);
    emit_environment_setup_event(
        analytics::DrovanelPosthogEvent::ENVIRONMENT_SETUP_DOCKER_STARTED_EXISTING_CONTAINER, task_id);
    return bring_container_into_service(*container_id, project_id, docker_config, concurrency_group,
                                        {.task_id = task_id,
                                         .environment_prefix = environment_prefix,
                                         .provider_health_check = [this] { return get_status(); }});
}

namespace {

// A machine without a working Docker must still start and stop the service: the failure is worth a
// log line only when Docker is there and answers.
template <class Body>
void clean_up_logging_only_a_working_docker(ConcurrencyGroup& concurrency_group, Body&& body) {
    try {
        body();
    } catch (const DockerError&) {
        const std::exception_ptr failure = std::current_exception();
        if (!is_executable_on_path("docker")) return;
        try {
            concurrency_group.run_process_to_completion({"docker", "ps"},
                                                        {.timeout = kDockerRunningCheckTimeout});
        } catch (const ProcessError&) {
            return;
        }
        log_exception(failure, ExceptionPriority::LOW_PRIORITY, "Failed to clean up docker containers");
    }
}

}  // namespace

void DockerProvider::cleanup(const std::string& environment_prefix) {
    clean_up_logging_only_a_working_docker(concurrency_group_, [&] {
        stop_outdated_docker_containers(
            [&](const std::string& name) { return name.starts_with(environment_prefix); },
            concurrency_group_);
    });
}

void DockerProvider::cleanup_at_startup(const std::string& environment_prefix) {
    kill_containers_during_startup(environment_prefix);
}

void DockerProvider::kill_containers_during_startup(const std::string& environment_prefix) {
    // Container names are unique on an engine, and the record holds the name each was made with.
    std::set<std::string> recorded_names;
    {
        const std::lock_guard lock(record_mutex_);
        for (const auto& [container_id, arguments] : record_) {
            const auto name = recorded_container_name(arguments);
            if (name && name->starts_with(environment_prefix)) recorded_names.insert(*name);
        }
    }
    if (recorded_names.empty()) return;
    clean_up_logging_only_a_working_docker(concurrency_group_, [&] {
        stop_outdated_docker_containers(
            [&](const std::string& name) { return recorded_names.contains(name); }, concurrency_group_,
            /*is_killing=*/true);
    });
}

ProviderStatusTypes DockerProvider::get_status() {
    return get_docker_status(concurrency_group_);
}

DockerContainerRecord DockerProvider::container_record() const {
    const std::lock_guard lock(record_mutex_);
    return record_;
}

void DockerProvider::save_record_locked() const {
    // It names the user's containers and their mounts: private, and never half-written.
    std::filesystem::create_directories(container_ids_path_.parent_path());
    config_detail::write_private_file_atomically(container_ids_path_,
                                                 serialize_docker_container_record(record_));
    log::trace("Wrote container id data to {}", container_ids_path_.string());
}

}  // namespace drovanel
