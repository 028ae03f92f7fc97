#pragma once

// What the Modal provider needs of Modal's cloud service (apps, images, sandboxes), as a narrow
// interface of our own. No client for the service is built into this program: the production
// backend refuses every call, and tests drive an in-process fake (test_support/fake_modal_backend.hpp).
//
// Images are plain values (`ModalImageDefinition`): a base and the layers on top of it. The service
// builds one when a sandbox is created from it, and reports the id of the built image.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/secrets/secret.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/environment_types.hpp"

namespace drovanel {

// ---- Failures the service reports ----

// Any failure the service reports.
class ModalServiceError : public Error {
  public:
    using Error::Error;
};

// The service timed out on a sandbox (creating it, its tunnels, a lookup).
class ModalSandboxTimeoutError : public ModalServiceError {
  public:
    using ModalServiceError::ModalServiceError;
};

// The sandbox was terminated.
class ModalSandboxTerminatedError : public ModalServiceError {
  public:
    using ModalServiceError::ModalServiceError;
};

// ---- Images ----

// An image the service already holds (a snapshot or an earlier build).
struct ModalImageFromId {
    std::string image_id;
    bool operator==(const ModalImageFromId&) const = default;
};

// An image pulled from a registry, by tag or by digest ("name@sha256:...").
struct ModalImageFromRegistry {
    std::string reference;
    // Registry credentials; none for a public image.
    std::optional<std::map<std::string, Secret>> credentials;
    // An interpreter version the service adds to the image ("3.11"); none adds nothing.
    std::optional<std::string> add_python;
    bool operator==(const ModalImageFromRegistry&) const = default;
};

// Dockerfile instructions run on top of what comes before.
struct ModalDockerfileLayer {
    std::vector<std::string> commands;
    // The folder COPY and ADD read from.
    std::optional<std::filesystem::path> context_dir;
    std::map<std::string, Secret> secrets;
    // Rebuilt every time instead of taken from the service's layer cache.
    bool force_build = false;
    bool operator==(const ModalDockerfileLayer&) const = default;
};

// A host folder copied into the image.
struct ModalLocalDirLayer {
    std::filesystem::path local_path;
    std::string remote_path;
    // Host files left out (relative to `local_path`).
    std::vector<std::filesystem::path> ignored;
    // What the image holds up to this layer; recorded, never used to reuse an earlier image.
    std::string cache_key;
    bool force_build = false;
    bool operator==(const ModalLocalDirLayer&) const = default;
};

using ModalImageLayer = std::variant<ModalDockerfileLayer, ModalLocalDirLayer>;

struct ModalImageDefinition {
    std::variant<ModalImageFromId, ModalImageFromRegistry> base;
    std::vector<ModalImageLayer> layers;
    bool operator==(const ModalImageDefinition&) const = default;
};

// ---- Sandboxes ----

struct ModalSandboxOptions {
    std::chrono::seconds timeout{600};
    std::optional<std::string> workdir;
    std::optional<std::string> gpu;
    std::optional<std::variant<double, ResourceRange<double>>> cpu;
    std::optional<std::variant<int, ResourceRange<int>>> memory;  // MiB
    // Reached through TLS tunnels.
    std::vector<int> encrypted_ports;
    // Reached as plain TCP (ssh, which encrypts itself).
    std::vector<int> unencrypted_ports;
    std::optional<std::variant<std::string, std::vector<std::string>>> region;
    bool is_docker_enabled = false;
    bool operator==(const ModalSandboxOptions&) const = default;
};

// How a port of a sandbox is reached from outside.
struct ModalTunnel {
    std::string host;
    int port = 0;
    bool is_encrypted = false;
    bool operator==(const ModalTunnel&) const = default;
};

struct ModalExecOptions {
    std::optional<std::chrono::seconds> timeout;
    std::optional<std::string> workdir;
};

// A command running in a sandbox. Used from one thread at a time.
class ModalContainerProcess {
  public:
    virtual ~ModalContainerProcess() = default;

    virtual void write_stdin(std::string_view data) = 0;
    virtual void close_stdin() = 0;
    // The next piece of output, waiting for one; none at the end of the stream.
    virtual std::optional<std::string> read_stdout_chunk() = 0;
    virtual std::optional<std::string> read_stderr_chunk() = 0;
    // The exit code; none while running.
    virtual std::optional<int> poll() = 0;
    virtual int wait() = 0;
};

class ModalSandbox {
  public:
    virtual ~ModalSandbox() = default;

    virtual std::string object_id() const = 0;
    // The exit code of the sandbox; none while it runs. ModalSandboxTimeoutError when it timed out.
    virtual std::optional<int> poll() = 0;
    virtual int wait() = 0;
    virtual void terminate() = 0;
    // Port inside the sandbox -> its tunnel. ModalSandboxTimeoutError when the service timed out.
    virtual std::map<int, ModalTunnel> tunnels() = 0;
    // Runs a command given as an argument list (never through a shell).
    virtual std::shared_ptr<ModalContainerProcess> exec(const std::vector<std::string>& command,
                                                        const ModalExecOptions& options = {}) = 0;
    virtual void make_directory(const std::string& path, bool parents) = 0;
    // `is_appending`: add to an existing file instead of replacing it.
    virtual void write_file(const std::string& path, std::string_view content, bool is_appending) = 0;
    // A new image of the sandbox's file system; gives its id.
    virtual std::string snapshot_filesystem() = 0;
};

// ---- Apps and their console output ----

// What the service reports while an app runs.
class ModalOutputManager {
  public:
    virtual ~ModalOutputManager() = default;
    // Console output of the app and its builds.
    virtual void print_log(std::string_view text) = 0;
    // The page of the running app.
    virtual void on_app_page_url(const std::string& url) = 0;
    virtual void on_task_state(const std::string& task_id, const std::string& state) = 0;
};

struct ModalAppRun {
    std::string app_id;
    std::string app_name;
};

class ModalBackend {
  public:
    virtual ~ModalBackend() = default;

    // Whether the service can be used.
    virtual ProviderStatusTypes get_status() = 0;

    // Starts an app (kept alive by the service's heartbeat until `stop_app`); its console output goes
    // to `output` when given, which must outlive the run.
    virtual ModalAppRun run_app(const std::string& name, bool is_detached, ModalOutputManager* output) = 0;
    virtual void stop_app(const std::string& app_id) = 0;

    // Builds the image when needed and starts a sandbox from it in the app.
    virtual std::shared_ptr<ModalSandbox> create_sandbox(const std::string& app_id,
                                                         const ModalImageDefinition& image,
                                                         const ModalSandboxOptions& options) = 0;
    // The id of the image a sandbox was started from.
    virtual std::string image_id_of(const ModalSandbox& sandbox) = 0;
    // None when the service does not know the sandbox.
    virtual std::shared_ptr<ModalSandbox> lookup_sandbox(const std::string& sandbox_id) = 0;
};

// The backend of this program: no client for the service is built in, so it reports itself down and
// refuses every call with ProviderError "Modal client not built".
class UnbuiltModalBackend final : public ModalBackend {
  public:
    ProviderStatusTypes get_status() override;
    ModalAppRun run_app(const std::string& name, bool is_detached, ModalOutputManager* output) override;
    void stop_app(const std::string& app_id) override;
    std::shared_ptr<ModalSandbox> create_sandbox(const std::string& app_id, const ModalImageDefinition& image,
                                                 const ModalSandboxOptions& options) override;
    std::string image_id_of(const ModalSandbox& sandbox) override;
    std::shared_ptr<ModalSandbox> lookup_sandbox(const std::string& sandbox_id) override;
};

inline constexpr std::string_view kModalClientNotBuilt = "Modal client not built";

}  // namespace drovanel
