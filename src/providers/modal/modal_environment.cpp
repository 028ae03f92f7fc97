#include "providers/modal/modal_environment.hpp"

#include <fmt/format.h>

#include "core/errors/platform_errors.hpp"
#include "core/primitives/log_runtime.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/modal/modal_errors.hpp"
#include "providers/modal/modal_sandbox.hpp"

namespace drovanel {

namespace {

[[noreturn]] void not_implemented(std::string_view operation) {
    throw NotImplementedError(fmt::format("{} is not implemented for ModalEnvironment", operation));
}

}  // namespace

ModalEnvironment::ModalEnvironment(std::shared_ptr<ModalBackend> backend, ConcurrencyGroup& concurrency_group,
                                   ModalEnvironmentFields fields)
    : Environment(EnvironmentFields{
          .environment_id = fields.sandbox_id.str(),
          .project_id = fields.project_id,
          .concurrency_group = concurrency_group,
          .server_port_by_name = fields.config.server_port_by_name,
          .provider_health_check = std::move(fields.provider_health_check),
          .snapshot_callback = std::move(fields.snapshot_callback),
      }),
      backend_(std::move(backend)),
      sandbox_id_(std::move(fields.sandbox_id)),
      app_name_(std::move(fields.app_name)),
      config_(std::move(fields.config)) {}

ModalEnvironment::~ModalEnvironment() = default;

std::shared_ptr<ModalSandbox> ModalEnvironment::sandbox() const {
    return backend_->lookup_sandbox(sandbox_id_.str());
}

EnvironmentTypes ModalEnvironment::describe() const {
    return ModalEnvironmentDescriptor{
        .environment_id = sandbox_id_,
        .project_id = project_id(),
        .server_port_by_name = server_port_by_name(),
        .app_name = app_name_,
        .config = config_,
    };
}

std::string ModalEnvironment::get_container_user() const {
    return "root";
}

std::string ModalEnvironment::get_container_user_home_directory() const {
    return "/root";
}

double ModalEnvironment::get_file_mtime(const std::string& /*path*/) const {
    not_implemented("get_file_mtime");
}

EnvironmentConfigTypes ModalEnvironment::get_config() const {
    return config_;
}

log::FieldList ModalEnvironment::get_extra_logger_context() const {
    return {{"sandbox_id", sandbox_id_.str()}, {"provider", "MODAL"}};
}

std::shared_ptr<RunningProcess> ModalEnvironment::run_process_in_background_impl(
    const std::vector<std::string>& /*command*/, const EnvironmentProcessOptions& /*options*/) {
    return check_provider_health_on_failure(
        *this, []() -> std::shared_ptr<RunningProcess> { not_implemented("run_process_in_background"); });
}

ImageTypes ModalEnvironment::snapshot(const UserConfig& /*user_config*/) {
    return check_provider_health_on_failure(*this, [&] { return snapshot_unguarded(); });
}

ImageTypes ModalEnvironment::snapshot_unguarded() {
    return log_runtime("Snapshotting modal image", [&]() -> ImageTypes {
        const auto found = sandbox();
        if (!found) throw Error(fmt::format("Sandbox {} not found for a snapshot", sandbox_id_.str()));
        ModalImage image{
            .image_id = ModalImageObjectID(found->snapshot_filesystem()),
            .project_id = project_id(),
            .app_name = app_name_,
        };
        if (snapshot_callback()) snapshot_callback()(image, false);
        return image;
    });
}

void ModalEnvironment::persist(const UserConfig& /*user_config*/) {
    check_provider_health_on_failure(*this, [&] {
        const auto image = snapshot_unguarded();
        if (snapshot_callback()) snapshot_callback()(image, true);
    });
}

bool ModalEnvironment::is_alive() const {
    return check_provider_health_on_failure(*this, [&] { return is_alive_unguarded(); });
}

bool ModalEnvironment::is_alive_unguarded() const {
    try {
        const auto found = sandbox();
        return found && !found->poll().has_value();
    } catch (const ModalSandboxTimeoutError&) {
        return false;
    }
}

bool ModalEnvironment::exists(const std::string& /*path*/) const {
    return check_provider_health_on_failure(*this, []() -> bool { not_implemented("exists"); });
}

void ModalEnvironment::raise_unless_alive() const {
    if (!is_alive_unguarded()) {
        throw ModalExecutionInvalidError(fmt::format("Sandbox {} is not alive", sandbox_id_.str()));
    }
}

std::string ModalEnvironment::read_file(const std::string& /*path*/) const {
    return check_provider_health_on_failure(*this, [&]() -> std::string {
        raise_unless_alive();
        not_implemented("read_file");
    });
}

void ModalEnvironment::write_file(const std::string& path, std::string_view content, FileWriteMode mode) {
    check_provider_health_on_failure(*this, [&] { write_file_unguarded(path, content, mode); });
}

void ModalEnvironment::write_file_unguarded(const std::string& path, std::string_view content,
                                            FileWriteMode mode) {
    raise_unless_alive();
    const auto found = sandbox();
    if (!found) throw ModalExecutionInvalidError(fmt::format("Sandbox {} is not alive", sandbox_id_.str()));
    const auto parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty()) found->make_directory(parent, /*parents=*/true);
    found->write_file(path, content, mode == FileWriteMode::APPEND);
}

void ModalEnvironment::move_file(const std::string& /*original_path*/, const std::string& /*new_path*/) {
    not_implemented("move_file");
}

std::string ModalEnvironment::get_server_url(const std::string& name) const {
    const auto port = config_.server_port_by_name.find(name);
    if (port == config_.server_port_by_name.end()) {
        throw EnvironmentFailure(fmt::format("Sandbox {} has no server named {}", sandbox_id_.str(), name));
    }
    const auto found = sandbox();
    if (!found) throw ModalExecutionInvalidError(fmt::format("Sandbox {} is not alive", sandbox_id_.str()));
    const auto tunnels = found->tunnels();
    const auto tunnel = tunnels.find(port->second);
    // A plain TCP tunnel would carry the server's traffic readable on the way: only TLS tunnels
    // are handed out.
    if (tunnel == tunnels.end() || !tunnel->second.is_encrypted) {
        throw EnvironmentFailure(fmt::format("Server {} of sandbox {} (port {}) has no encrypted tunnel",
                                             name, sandbox_id_.str(), port->second));
    }
    return fmt::format("https://{}:{}", tunnel->second.host, tunnel->second.port);
}

void ModalEnvironment::close() {
    stop_modal_sandbox(*backend_, sandbox_id_.str());
}

void ModalEnvironment::destroy(bool /*is_killing*/) {
    close();
}

void ModalEnvironment::copy_from_local(const std::filesystem::path& /*local_path*/,
                                       const std::string& /*env_path*/, bool /*recursive*/) {
    check_provider_health_on_failure(*this, [] { not_implemented("copy_from_local"); });
}

void ModalEnvironment::copy_to_local(const std::string& /*env_path*/,
                                     const std::filesystem::path& /*local_path*/, bool /*recursive*/) {
    check_provider_health_on_failure(*this, [] { not_implemented("copy_to_local"); });
}

}  // namespace drovanel
