#include "providers/modal/modal_provider.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/utils/text.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/common/record_file.hpp"
#include "providers/modal/modal_images.hpp"
#include "providers/modal/modal_output.hpp"

namespace drovanel {

namespace {

std::shared_ptr<ModalEnvironment> start_sandbox_environment(
    const std::shared_ptr<ModalBackend>& backend, const ModalImage& image,
    const ModalEnvironmentConfig& config, ConcurrencyGroup& concurrency_group,
    const SandboxBuildOptions& options, ProviderHealthCheck health_check,
    std::function<SnapshotCallback(const std::string&)> callback_for) {
    return use_modal_app(*backend, image.app_name, {.is_detached = true}, [&](ModalAppWithOutputBuffer& app) {
        const auto sandbox = build_sandbox_in_app(
            *backend, app.run,
            ModalImageDefinition{.base = ModalImageFromId{image.image_id.str()}, .layers = {}}, config,
            options);
        const auto sandbox_id = sandbox->object_id();
        log::info("Created sandbox with id: {}", sandbox_id);
        return std::make_shared<ModalEnvironment>(
            backend, concurrency_group,
            ModalEnvironmentFields{
                .sandbox_id = ModalSandboxObjectID(sandbox_id),
                .project_id = image.project_id,
                .app_name = image.app_name,
                .config = config,
                .provider_health_check = std::move(health_check),
                .snapshot_callback = callback_for ? callback_for(sandbox_id) : SnapshotCallback{},
            });
    });
}

}  // namespace

std::filesystem::path modal_snapshots_path(const std::filesystem::path& data_folder) {
    return data_folder / "providers" / "modal" / "snapshots.json";
}

ModalSnapshotRecord parse_modal_snapshots(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw ValueError("The snapshot record is not valid JSON");
    if (!parsed.is_object()) throw ValueError("The snapshot record is not a JSON object");
    ModalSnapshotRecord record;
    for (const auto& [sandbox_id, image_id] : parsed.items()) {
        if (!image_id.is_string())
            throw ValueError(fmt::format("The image id of {} is not a text", sandbox_id));
        record.insert_or_assign(sandbox_id, image_id.get<std::string>());
    }
    return record;
}

std::string serialize_modal_snapshots(const ModalSnapshotRecord& record) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [sandbox_id, image_id] : record) json[sandbox_id] = image_id;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ModalSnapshotRecord load_modal_snapshots(const std::filesystem::path& path) {
    return load_record_file<ModalSnapshotRecord>(path, parse_modal_snapshots, "modal snapshot data");
}

ModalProvider::ModalProvider(std::shared_ptr<ModalBackend> backend, std::filesystem::path data_folder,
                             ModalProviderOptions options)
    : backend_(std::move(backend)),
      options_(std::move(options)),
      snapshots_path_(modal_snapshots_path(data_folder)),
      snapshots_(load_modal_snapshots(snapshots_path_)) {}

ImageTypes ModalProvider::create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                                       const SecretsByName& secrets,
                                       const std::filesystem::path& cached_repo_tarball_parent_directory,
                                       const std::string& environment_prefix,
                                       const CreateImageOptions& /*options*/) {
    const auto* modal_config = std::get_if<ModalImageConfig>(&config);
    if (!modal_config)
        throw ImageConfigError("The Modal provider builds images only from a ModalImageConfig");
    const auto app_name = environment_prefix + generate_id();
    return build_modal_image_from_baseline_repo(
        *backend_, modal_config->dockerfile_path, cached_repo_tarball_parent_directory, app_name, project_id,
        {.secrets = secrets, .log_folder = options_.log_folder, .sandbox = options_.sandbox});
}

std::vector<std::string> ModalProvider::remove_stale_images(
    const TaskImageCleanupDataByTaskId& /*task_metadata_by_task_id*/, const DrovanelSettings& /*settings*/) {
    return {};
}

std::shared_ptr<Environment> ModalProvider::create_environment(const ImageTypes& image,
                                                               const EnvironmentConfigTypes& config,
                                                               ConcurrencyGroup& concurrency_group,
                                                               const std::string& /*environment_prefix*/,
                                                               const std::optional<TaskID>& /*task_id*/,
                                                               const std::optional<std::string>& /*name*/) {
    return create_modal_environment(image, config, concurrency_group);
}

std::shared_ptr<ModalEnvironment> ModalProvider::create_modal_environment(
    const ImageTypes& image, const EnvironmentConfigTypes& config, ConcurrencyGroup& concurrency_group) {
    const auto* modal_image = std::get_if<ModalImage>(&image);
    if (!modal_image) throw ImageConfigError("The Modal provider starts environments only from a ModalImage");
    const auto* modal_config = std::get_if<ModalEnvironmentConfig>(&config);
    if (!modal_config) throw ImageConfigError("The Modal provider needs a ModalEnvironmentConfig");
    auto sandbox_options = options_.sandbox;
    if (options_.ssh_public_key) {
        sandbox_options.should_run_ssh_server = true;
        sandbox_options.ssh_public_key = options_.ssh_public_key();
    }
    return start_sandbox_environment(
        backend_, *modal_image, *modal_config, concurrency_group, sandbox_options,
        [this] { return get_status(); },
        [this](const std::string& sandbox_id) -> SnapshotCallback {
            return [this, sandbox_id](const ImageTypes& snapshot, bool is_persisted) {
                on_snapshot(sandbox_id, snapshot, is_persisted);
            };
        });
}

std::shared_ptr<Environment> ModalProvider::start_environment(const EnvironmentIDTypes& /*environment_id*/,
                                                              const ProjectID& /*project_id*/,
                                                              const EnvironmentConfigTypes& /*config*/,
                                                              const std::string& /*environment_prefix*/,
                                                              const std::optional<std::string>& /*name*/,
                                                              ConcurrencyGroup& /*concurrency_group*/,
                                                              const std::optional<TaskID>& /*task_id*/) {
    throw NotImplementedError("Modal environments cannot be restarted");
}

void ModalProvider::on_snapshot(const std::string& sandbox_id, const ImageTypes& snapshot,
                                bool /*is_persisted*/) {
    const std::lock_guard lock(snapshots_mutex_);
    snapshots_[sandbox_id] = image_id_text(snapshot);
    save_snapshots_locked();
}

void ModalProvider::save_snapshots_locked() const {
    const auto text = serialize_modal_snapshots(snapshots_);
    std::filesystem::create_directories(snapshots_path_.parent_path());
    auto temporary = snapshots_path_;
    temporary.replace_extension(".tmp");
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << text;
        stream.flush();
        if (!stream) throw Error(fmt::format("Cannot write {}", temporary.string()));
    }
    std::filesystem::rename(temporary, snapshots_path_);
    log::trace("Wrote modal snapshot data to {}", snapshots_path_.string());
}

ProviderStatusTypes ModalProvider::get_status() {
    auto status = backend_->get_status();
    if (std::holds_alternative<OkStatus>(status)) {
        OkStatus ok;
        ok.message = "Modal is available";
        return ok;
    }
    return status;
}

ModalSnapshotRecord ModalProvider::snapshots() const {
    const std::lock_guard lock(snapshots_mutex_);
    return snapshots_;
}

std::string read_task_public_key(const std::filesystem::path& data_folder) {
    const auto path = ensure_local_drovanel_ssh_configured(data_folder) / "id_rsa.pub";
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw SetupError(fmt::format("Cannot read the task public key {}", path.string()));
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::shared_ptr<ModalEnvironment> build_modal_environment(std::shared_ptr<ModalBackend> backend,
                                                          const ModalImage& modal_image,
                                                          const ProjectID& project_id,
                                                          ConcurrencyGroup& concurrency_group,
                                                          const ModalEnvironmentConfig& config,
                                                          const SandboxBuildOptions& options) {
    auto image = modal_image;
    image.project_id = project_id;
    return start_sandbox_environment(backend, image, config, concurrency_group, options, nullptr, nullptr);
}

}  // namespace drovanel
