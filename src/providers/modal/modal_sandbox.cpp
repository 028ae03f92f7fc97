#include "providers/modal/modal_sandbox.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/retry/retry.hpp"
#include "providers/modal/modal_errors.hpp"

namespace drovanel {

namespace {

ModalSandboxOptions sandbox_options(const ModalEnvironmentConfig& config) {
    return {
        .timeout = std::chrono::seconds(config.timeout),
        .workdir = config.cwd,
        .gpu = config.gpu,
        .cpu = config.cpu,
        .memory = config.memory,
        .encrypted_ports = config.exposed_ports.value_or(std::vector<int>{}),
        .unencrypted_ports = config.unencrypted_ports.value_or(std::vector<int>{}),
        .region = config.region,
        .is_docker_enabled = true,
    };
}

// The type's own name, as the retry line shows it.
std::string short_type_name(const std::exception_ptr& failure) {
    auto name = exception_type_name(failure);
    const auto colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

void run_ssh_server(ModalSandbox& sandbox, const std::string& public_key) {
    log::info("Running ssh server in sandbox");
    sandbox.exec({"mkdir", "-p", "/root/.ssh"})->wait();
    sandbox.write_file("/root/.ssh/authorized_keys",
                       public_key.ends_with('\n') ? public_key : public_key + "\n",
                       /*is_appending=*/false);
    sandbox.exec({"/usr/sbin/sshd", "-D", "-e"});
    try {
        sandbox.tunnels();
    } catch (const ModalSandboxTimeoutError&) {
        throw ModalExecutorTimeoutError("While getting tunnels", std::current_exception());
    }
}

std::shared_ptr<ModalSandbox> build_sandbox_once(ModalBackend& backend, const ModalAppRun& app,
                                                 const ModalImageDefinition& image,
                                                 const ModalEnvironmentConfig& config,
                                                 const SandboxBuildOptions& options) {
    log::info("Creating new modal sandbox");
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<ModalSandbox> sandbox;
    try {
        sandbox = backend.create_sandbox(app.app_id, image, sandbox_options(config));
    } catch (const ModalSandboxTimeoutError&) {
        throw ModalExecutorTimeoutError("While creating sandbox", std::current_exception());
    }
    log::info("Started modal sandbox in {:.2f}s.",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    log::info("Sandbox ID: {}", sandbox->object_id());
    if (options.should_run_ssh_server) {
        try {
            run_ssh_server(*sandbox, *options.ssh_public_key);
        } catch (...) {
            // Another attempt makes a new sandbox: this one must not keep running meanwhile.
            try {
                sandbox->terminate();
            } catch (...) {
                log_exception(std::current_exception(),
                              "Failed to terminate sandbox {} after a failed set-up", sandbox->object_id());
            }
            throw;
        }
    }
    return sandbox;
}

}  // namespace

std::shared_ptr<ModalSandbox> build_sandbox_in_app(ModalBackend& backend, const ModalAppRun& app,
                                                   const ModalImageDefinition& image,
                                                   const ModalEnvironmentConfig& config,
                                                   const SandboxBuildOptions& options) {
    if (options.should_run_ssh_server && !options.ssh_public_key) {
        throw ValueError("An ssh server in a sandbox needs the public key it authorises");
    }
    const RetryPolicy policy{
        .is_retried = retry_if_exception_type<ModalExecutorTimeoutError>(),
        .max_attempts = kSandboxCreationAttempts,
        .wait = random_exponential_backoff({.multiplier = 1,
                                            .min = std::chrono::duration<double>(1),
                                            .max = std::chrono::duration<double>(10),
                                            .exp_base = 3},
                                           options.uniform),
        .before_sleep =
            [](const RetryCallState& state) {
                log::warning("Retrying {} in {:.2f} seconds, attempt {} due to sandbox failure: {}: {}",
                             state.fn_name.value_or("unknown"),
                             state.upcoming_sleep.value_or(std::chrono::duration<double>(0)).count(),
                             state.attempt_number, short_type_name(state.failure),
                             exception_text(state.failure));
            },
        .sleeper = options.sleeper,
        .stop_event = nullptr,
    };
    return retry(
        policy, [&] { return build_sandbox_once(backend, app, image, config, options); },
        "build_sandbox_in_app");
}

std::tuple<std::string, int, std::string> get_ssh_info_from_modal_sandbox(ModalSandbox& sandbox) {
    const auto tunnels = sandbox.tunnels();
    const auto found = tunnels.find(CONTAINER_SSH_PORT);
    if (found == tunnels.end()) {
        throw ModalServiceError(
            fmt::format("Sandbox {} has no tunnel for port {}", sandbox.object_id(), CONTAINER_SSH_PORT));
    }
    return {found->second.host, found->second.port, "root"};
}

void terminate_ignoring_timeout(ModalSandbox& sandbox) {
    try {
        sandbox.terminate();
    } catch (const ModalSandboxTimeoutError&) {
        log::debug("Sandbox {} timed out while terminating", sandbox.object_id());
    }
}

void stop_modal_sandbox(ModalBackend& backend, const std::string& sandbox_id) {
    log::info("Deleting sandbox {}", sandbox_id);
    try {
        const auto sandbox = backend.lookup_sandbox(sandbox_id);
        if (sandbox) sandbox->terminate();
    } catch (const ModalSandboxTimeoutError&) {
        log::debug("Sandbox {} timed out while stopping", sandbox_id);
    }
}

void remove_modal_sandbox(ModalBackend& backend, const std::string& sandbox_id) {
    stop_modal_sandbox(backend, sandbox_id);
}

void destroy_outdated_modal_sandboxes(ModalBackend& /*backend*/, const std::string& /*prefix*/) {}

void stop_outdated_modal_sandboxes(ModalBackend& /*backend*/, const std::string& /*prefix*/) {}

}  // namespace drovanel
