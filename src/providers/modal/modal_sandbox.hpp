#pragma once

// Creating, reaching and stopping Modal sandboxes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "interfaces/environments/environment_types.hpp"
#include "providers/modal/modal_backend.hpp"

namespace drovanel {

struct SandboxBuildOptions {
    // Accepted for callers that pass them; not used.
    std::optional<std::vector<std::string>> copy_layer_cache_keys;
    // Start sshd in the sandbox, authorising `ssh_public_key` (one line of authorized_keys) for root.
    bool should_run_ssh_server = false;
    std::optional<std::string> ssh_public_key;
    // Draws the back-off between attempts evenly from [low, high]. None: a process-wide source.
    std::function<double(double low, double high)> uniform;
    // Blocks for a back-off. None: the calling thread sleeps.
    std::function<void(std::chrono::duration<double>)> sleeper;
};

inline constexpr int kSandboxCreationAttempts = 3;

// A running sandbox of the app started from `image` with the configuration's resources, ports and
// working folder. A service time-out becomes ModalExecutorTimeoutError, and the whole creation is
// tried up to three times on it, with a random back-off of 1 to min(10, 3^(n-1)) seconds before
// attempt n+1. A sandbox whose set-up failed is terminated before the next attempt.
std::shared_ptr<ModalSandbox> build_sandbox_in_app(ModalBackend& backend, const ModalAppRun& app,
                                                   const ModalImageDefinition& image,
                                                   const ModalEnvironmentConfig& config,
                                                   const SandboxBuildOptions& options = {});

// (host, port, "root") of the sandbox's tunnel for its ssh port.
std::tuple<std::string, int, std::string> get_ssh_info_from_modal_sandbox(ModalSandbox& sandbox);

// Looks the sandbox up and terminates it; a service time-out is ignored, as is a sandbox the service
// no longer knows.
void stop_modal_sandbox(ModalBackend& backend, const std::string& sandbox_id);
void remove_modal_sandbox(ModalBackend& backend, const std::string& sandbox_id);

// Sandboxes are not listed by prefix, so these find none and do nothing.
void destroy_outdated_modal_sandboxes(ModalBackend& backend, const std::string& prefix);
void stop_outdated_modal_sandboxes(ModalBackend& backend, const std::string& prefix);

// Terminates the sandbox; a service time-out is ignored.
void terminate_ignoring_timeout(ModalSandbox& sandbox);

}  // namespace drovanel
