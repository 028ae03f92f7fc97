#pragma once

// The records with which environments are made, described and reported: the fixed layout inside
// every environment, the provider tag, environment and image configurations, images, provider
// statuses, the descriptors that stored records keep of live environments, and the shell start-up
// texts written into sandboxes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/constants.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/valued_enum.hpp"

namespace drovanel {

// Names and paths inside every environment (paths are absolute inside the environment).
inline constexpr std::string_view TTYD_SERVER_NAME = "terminal";
inline constexpr int TTYD_SERVER_PORT = 80;
inline constexpr std::string_view SSHD_SERVER_NAME = "sshd";
inline constexpr int SSHD_SERVER_PORT = 2222;
// The SSH port inside a Modal sandbox.
inline constexpr int CONTAINER_SSH_PORT = 22;
// Below ROOT_PATH: small agent state files, artifact files, copied chat images.
inline constexpr std::string_view STATE_DIRECTORY = "state";
inline constexpr std::string_view ARTIFACTS_DIRECTORY = "artifacts";
inline constexpr std::string_view IMAGES_DIRECTORY = "images";
// Below the container user's home: where Claude Code keeps the session logs of the workspace.
inline constexpr std::string_view CLAUDE_JSONL_DIRECTORY = ".claude/projects/./-code";
// The repository clone the agent works in.
inline constexpr std::string_view ENVIRONMENT_WORKSPACE_DIRECTORY = "/code";
// Mount point of the shared checks volume.
inline constexpr std::string_view AGENT_DATA_PATH = "/agent/data";

using ServerPortByName = std::map<std::string, int>;

// {"terminal": 80, "sshd": 2222}
ServerPortByName default_server_port_by_name();
// The default servers, each at port 0.
ServerPortByName local_server_port_by_name();

enum class ProviderTag { DOCKER, MODAL, LOCAL };
BOOST_DESCRIBE_ENUM(ProviderTag, DOCKER, MODAL, LOCAL)

// Every provider-specific configuration and image names the provider that handles it; the
// environment service routes by that tag.
template <class T>
concept ProviderResource = requires(const T& resource) {
    { resource.get_environment_tag() } -> std::same_as<ProviderTag>;
};

// ---- Environment configurations (stored inside task inputs) ----

// Every configuration holds `server_port_by_name`, from server name to its port inside the
// environment.

// A resource range (minimum, maximum).
template <class T>
using ResourceRange = std::pair<T, T>;

struct ModalEnvironmentConfig {
    static constexpr std::string_view object_type = "ModalEnvironmentConfig";
    ServerPortByName server_port_by_name = default_server_port_by_name();
    int timeout = 600;  // seconds
    std::optional<std::string> gpu;
    std::optional<std::variant<double, ResourceRange<double>>> cpu = 1.0;
    std::optional<std::variant<int, ResourceRange<int>>> memory = 4096;  // MiB
    std::optional<std::vector<int>> exposed_ports;
    std::optional<std::vector<int>> unencrypted_ports;
    std::optional<std::variant<std::string, std::vector<std::string>>> region;
    std::optional<std::string> cwd;
    ProviderTag get_environment_tag() const { return ProviderTag::MODAL; }
    bool operator==(const ModalEnvironmentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModalEnvironmentConfig, (),
                      (server_port_by_name, timeout, gpu, cpu, memory, exposed_ports, unencrypted_ports,
                       region, cwd))

struct LocalDockerEnvironmentConfig {
    static constexpr std::string_view object_type = "LocalDockerEnvironmentConfig";
    ServerPortByName server_port_by_name = default_server_port_by_name();
    ProviderTag get_environment_tag() const { return ProviderTag::DOCKER; }
    bool operator==(const LocalDockerEnvironmentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalDockerEnvironmentConfig, (), (server_port_by_name))

// Local processes reach the servers wherever they listen: every port is 0.
struct LocalEnvironmentConfig {
    static constexpr std::string_view object_type = "LocalEnvironmentConfig";
    ServerPortByName server_port_by_name = local_server_port_by_name();
    ProviderTag get_environment_tag() const { return ProviderTag::LOCAL; }
    bool operator==(const LocalEnvironmentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalEnvironmentConfig, (), (server_port_by_name))

using EnvironmentConfigTypes =
    std::variant<ModalEnvironmentConfig, LocalDockerEnvironmentConfig, LocalEnvironmentConfig>;

// Volumes: no provider uses them yet.
struct VolumeConfig {
    bool operator==(const VolumeConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(VolumeConfig, (), ())

struct Volume {
    bool operator==(const Volume&) const = default;
};
BOOST_DESCRIBE_STRUCT(Volume, (), ())

// ---- Image configurations: what to build an image from ----

struct ImageConfig {
    bool operator==(const ImageConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImageConfig, (), ())

struct LocalImageConfig : ImageConfig {
    static constexpr std::string_view object_type = "LocalImageConfig";
    static constexpr std::string_view required_fields[] = {"code_directory"};
    std::filesystem::path code_directory;
    ProviderTag get_environment_tag() const { return ProviderTag::LOCAL; }
    bool operator==(const LocalImageConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalImageConfig, (ImageConfig), (code_directory))

struct ModalImageConfig : ImageConfig {
    static constexpr std::string_view object_type = "ModalImageConfig";
    static constexpr std::string_view required_fields[] = {"dockerfile_path"};
    std::string dockerfile_path;
    ProviderTag get_environment_tag() const { return ProviderTag::MODAL; }
    bool operator==(const ModalImageConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModalImageConfig, (ImageConfig), (dockerfile_path))

// Deprecated: current code paths use LocalDevcontainerImageConfig instead. Kept so that stored
// tasks stay readable; the Docker provider refuses it.
struct LocalDockerImageConfig : ImageConfig {
    static constexpr std::string_view object_type = "LocalDockerImageConfig";
    static constexpr std::string_view required_fields[] = {"dockerfile_path"};
    std::string dockerfile_path;
    ProviderTag get_environment_tag() const { return ProviderTag::DOCKER; }
    bool operator==(const LocalDockerImageConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalDockerImageConfig, (ImageConfig), (dockerfile_path))

struct LocalDevcontainerImageConfig : ImageConfig {
    static constexpr std::string_view object_type = "LocalDevcontainerImageConfig";
    static constexpr std::string_view required_fields[] = {"devcontainer_json_path"};
    // Host path of a development-container definition.
    std::string devcontainer_json_path;
    ProviderTag get_environment_tag() const { return ProviderTag::DOCKER; }
    bool operator==(const LocalDevcontainerImageConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalDevcontainerImageConfig, (ImageConfig), (devcontainer_json_path))

using ImageConfigTypes =
    std::variant<LocalImageConfig, ModalImageConfig, LocalDockerImageConfig, LocalDevcontainerImageConfig>;

// ---- Images: results of image builds and snapshots ----

using ImageIDTypes = std::variant<LocalImageID, ModalImageObjectID, DockerImageID>;

struct LocalImage {
    static constexpr std::string_view object_type = "LocalImage";
    static constexpr std::string_view required_fields[] = {"image_id", "project_id", "image_path"};
    LocalImageID image_id;
    ProjectID project_id;
    std::filesystem::path image_path;  // on the host
    ProviderTag get_environment_tag() const { return ProviderTag::LOCAL; }
    bool operator==(const LocalImage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalImage, (), (image_id, project_id, image_path))

struct ModalImage {
    static constexpr std::string_view object_type = "ModalImage";
    static constexpr std::string_view required_fields[] = {"image_id", "project_id", "app_name"};
    ModalImageObjectID image_id;
    ProjectID project_id;
    std::string app_name;
    ProviderTag get_environment_tag() const { return ProviderTag::MODAL; }
    bool operator==(const ModalImage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModalImage, (), (image_id, project_id, app_name))

struct LocalDockerImage {
    static constexpr std::string_view object_type = "LocalDockerImage";
    static constexpr std::string_view required_fields[] = {"image_id", "project_id"};
    // The full id Docker prints after a commit ("sha256:...").
    DockerImageID image_id;
    ProjectID project_id;
    ProviderTag get_environment_tag() const { return ProviderTag::DOCKER; }
    bool operator==(const LocalDockerImage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalDockerImage, (), (image_id, project_id))

using ImageTypes = std::variant<LocalImage, ModalImage, LocalDockerImage>;

// The text of an image's id, whatever its kind.
std::string image_id_text(const ImageTypes& image);

template <class... Ts>
requires(ProviderResource<Ts>&&...) ProviderTag get_environment_tag(const std::variant<Ts...>& resource) {
    return std::visit([](const auto& member) { return member.get_environment_tag(); }, resource);
}

// ---- Descriptors of live environments ----
//
// A live environment holds processes and a concurrency group and cannot travel inside a record.
// Records (the runner's environment-created message) keep its descriptor instead: the class tag,
// the ids, the ports and the provider's own fields, in the order the class lists them. The live
// object is looked up by `environment_id` where it is needed.

struct DockerEnvironmentDescriptor {
    static constexpr std::string_view object_type = "DockerEnvironment";
    static constexpr std::string_view required_fields[] = {"environment_id",      "project_id",
                                                           "server_port_by_name", "config",
                                                           "container_user",      "container_user_home"};
    DockerContainerID environment_id;
    ProjectID project_id;
    // Server name -> the host port Docker published for it.
    ServerPortByName server_port_by_name;
    LocalDockerEnvironmentConfig config;
    std::string environment_prefix;  // names the snapshot images
    std::string container_user;
    std::string container_user_home;
    ProviderTag get_environment_tag() const { return ProviderTag::DOCKER; }
    bool operator==(const DockerEnvironmentDescriptor&) const = default;
};
BOOST_DESCRIBE_STRUCT(DockerEnvironmentDescriptor, (),
                      (environment_id, project_id, server_port_by_name, config, environment_prefix,
                       container_user, container_user_home))

struct LocalEnvironmentDescriptor {
    static constexpr std::string_view object_type = "LocalEnvironment";
    static constexpr std::string_view required_fields[] = {"environment_id", "project_id", "config"};
    // The absolute host path of the environment's folder.
    LocalEnvironmentID environment_id;
    ProjectID project_id;
    std::optional<ServerPortByName> server_port_by_name;
    LocalEnvironmentConfig config;
    ProviderTag get_environment_tag() const { return ProviderTag::LOCAL; }
    bool operator==(const LocalEnvironmentDescriptor&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalEnvironmentDescriptor, (),
                      (environment_id, project_id, server_port_by_name, config))

struct ModalEnvironmentDescriptor {
    static constexpr std::string_view object_type = "ModalEnvironment";
    static constexpr std::string_view required_fields[] = {"environment_id", "project_id", "app_name",
                                                           "config"};
    ModalSandboxObjectID environment_id;
    ProjectID project_id;
    std::optional<ServerPortByName> server_port_by_name;
    std::string app_name;  // the Modal app the sandbox belongs to
    ModalEnvironmentConfig config;
    ProviderTag get_environment_tag() const { return ProviderTag::MODAL; }
    bool operator==(const ModalEnvironmentDescriptor&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModalEnvironmentDescriptor, (),
                      (environment_id, project_id, server_port_by_name, app_name, config))

// Told apart by "object_type"; any other class is refused.
using EnvironmentTypes =
    std::variant<DockerEnvironmentDescriptor, LocalEnvironmentDescriptor, ModalEnvironmentDescriptor>;

// The id by which the live environment is looked up.
EnvironmentIDTypes environment_id_of(const EnvironmentTypes& environment);

// ---- Provider status (shown by the web layer, camelCase on the wire) ----

struct ProviderStatus {
    static constexpr std::string_view required_fields[] = {"message"};
    std::string message;
    std::optional<std::map<std::string, json::Json>> details;
    bool operator==(const ProviderStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProviderStatus, (), (message, details))

struct OkStatus : ProviderStatus {
    static constexpr std::string_view object_type = "OkStatus";
    bool operator==(const OkStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(OkStatus, (ProviderStatus), ())

// Provider-specific down statuses derive from it and keep its tag: they are written, and read
// back, as a DownStatus.
struct DownStatus : ProviderStatus {
    static constexpr std::string_view object_type = "DownStatus";
    bool operator==(const DownStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(DownStatus, (ProviderStatus), ())

using ProviderStatusTypes = std::variant<OkStatus, DownStatus>;

// ---- Shell start-up texts for sandboxes ----

// How a text is applied to a file that exists already.
enum class TmuxMode { APPEND, IGNORE, REPLACE };
enum class BashMode { APPEND, IGNORE, REPLACE };

template <>
struct EnumValues<TmuxMode> {
    static constexpr std::pair<TmuxMode, std::string_view> values[] = {
        {TmuxMode::APPEND, "append"}, {TmuxMode::IGNORE, "ignore"}, {TmuxMode::REPLACE, "replace"}};
};
template <>
struct EnumValues<BashMode> {
    static constexpr std::pair<BashMode, std::string_view> values[] = {
        {BashMode::APPEND, "append"}, {BashMode::IGNORE, "ignore"}, {BashMode::REPLACE, "replace"}};
};

// tmux settings: keep pane contents across restarts (tmux-resurrect) and use the mouse.
extern const std::string_view TMUX_CONTENTS;
// A bash start-up file that logs every command with its exit code to
// ~/.command_history.$SESSION.log.
extern const std::string_view BASHRC_CONTENTS;

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::EnvironmentConfigTypes);
DROVANEL_DECLARE_JSON(drovanel::ImageConfigTypes);
DROVANEL_DECLARE_JSON(drovanel::ImageTypes);
DROVANEL_DECLARE_JSON(drovanel::EnvironmentTypes);
DROVANEL_DECLARE_JSON(drovanel::ProviderStatusTypes);
