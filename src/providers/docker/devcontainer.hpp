#pragma once

// Development-container definitions (`devcontainer.json`, JSON5): where a repository keeps one, the
// default shipped with the program, the few keys the image build reads, and the host-side
// `initializeCommand` hooks turned into argument vectors (a line through the shell).
//
//   const auto path = get_devcontainer_json_path_from_repo_or_default(repo);
//   const DevcontainerDefinition definition = read_devcontainer_definition(path);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/valued_enum.hpp"
#include "core/processes/local_command.hpp"

namespace drovanel {

// Which road an image build took.
enum class DevcontainerBuildPath { DOCKERFILE_NAME, IMAGE_NAME, FALLBACK_TO_DEFAULT };
template <>
struct EnumValues<DevcontainerBuildPath> {
    static constexpr std::pair<DevcontainerBuildPath, std::string_view> values[] = {
        {DevcontainerBuildPath::DOCKERFILE_NAME, "dockerfile_name"},
        {DevcontainerBuildPath::IMAGE_NAME, "image_name"},
        {DevcontainerBuildPath::FALLBACK_TO_DEFAULT, "fallback_to_default"}};
};

struct DevcontainerBuildEventData {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("control_flow_path", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "The road the image build took"),
        analytics::with_consent("devcontainer_json_path", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "The definition built"),
        analytics::with_consent("tag", analytics::ConsentLevel::PRODUCT_ANALYTICS, "The image's tag"),
        analytics::with_consent("fallback_reason", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Why the default image was used"),
    };
    std::optional<std::string> control_flow_path;
    std::optional<std::string> devcontainer_json_path;
    std::optional<std::string> tag;
    std::optional<std::string> fallback_reason;
    bool operator==(const DevcontainerBuildEventData&) const = default;
};
BOOST_DESCRIBE_STRUCT(DevcontainerBuildEventData, (),
                      (control_flow_path, devcontainer_json_path, tag, fallback_reason))
DROVANEL_POSTHOG_PAYLOAD(DevcontainerBuildEventData);

struct DefaultDevcontainerFallbackPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("reason", analytics::ConsentLevel::ERROR_REPORTING,
                                "Why the default image was used"),
    };
    std::optional<std::string> reason;
    bool operator==(const DefaultDevcontainerFallbackPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(DefaultDevcontainerFallbackPayload, (), (reason))
DROVANEL_POSTHOG_PAYLOAD(DefaultDevcontainerFallbackPayload);

// A definition that breaks the rules the build relies on. The build falls back to the default image
// instead of letting it out.
class DevcontainerError : public ValueError {
  public:
    using ValueError::ValueError;
};

// The keys the build reads; every other key is ignored. Empty texts count as absent.
struct DevcontainerDefinition {
    std::filesystem::path path;
    // The whole parsed file, for error texts.
    json::Json contents;
    std::optional<std::string> container_user;
    // As written: a text, a list of texts or an object of those. Absent when missing or empty.
    std::optional<json::Json> initialize_command;
    std::optional<std::string> dockerfile;
    // Relative to the definition's folder.
    std::string context = ".";
    std::optional<std::string> image;
};

// Parses a definition's text (JSON5). json5::ParseError for bad syntax, DevcontainerError for a
// definition that is no object or whose read keys have the wrong type.
DevcontainerDefinition parse_devcontainer_definition(std::string_view text,
                                                     const std::filesystem::path& path);
// Reads the file as UTF-8 and parses it.
DevcontainerDefinition read_devcontainer_definition(const std::filesystem::path& path);

// The packaged default definition and the wrapper image's build folder, below the resource root.
inline constexpr std::string_view kDefaultDevcontainerResource =
    "docker/default_devcontainer/devcontainer.json";
inline constexpr std::string_view kWrapperBuildResource = "docker/telvo_addons";

// The packaged default definition, found beside the program; an internal error when it is missing.
std::filesystem::path get_default_devcontainer_json_path();
// The definition a stored image configuration names, as this program finds it: the stored path
// while it exists. A default definition stored by another build or installation that is gone from
// there (a source tree or prefix moved or removed) is this program's default definition.
std::filesystem::path resolve_stored_devcontainer_json_path(const std::filesystem::path& stored);
// The default image: the DEFAULT_DEVCONTAINER_IMAGE setting when set, else the packaged default
// definition's `image` (read afresh on every call; an internal error when missing or empty).
std::string get_default_devcontainer_image_reference();
// Whether `path` names the packaged default definition.
bool is_default_devcontainer_json_path(const std::filesystem::path& path);

// `.devcontainer/devcontainer.json`, else `devcontainer.json` in the repository, else the default.
std::filesystem::path get_devcontainer_json_path_from_repo_or_default(const std::filesystem::path& repo_path);

// The repository a definition belongs to: the parent of its `.devcontainer` folder (also for
// `.devcontainer/<folder>/devcontainer.json`), else the definition's own folder. The user's build
// folder and Dockerfile must lie inside it.
std::filesystem::path get_devcontainer_repository_root(const std::filesystem::path& devcontainer_path);

// The folder the hooks run in: as above, but only for `.devcontainer/devcontainer.json`,
// `.devcontainer/<folder>/devcontainer.json` and `.devcontainer.json`; ImageConfigError
// "devcontainer.json path is invalid <path>" otherwise.
std::filesystem::path get_initialize_command_working_folder(const std::filesystem::path& devcontainer_path);

// One hook: its name and its argument vector.
using NamedCommand = std::pair<std::string, std::vector<std::string>>;

// The hooks of an `initializeCommand` value in the object's key order; a text or list is one hook
// named "initializeCommand". A text runs through /bin/sh -c, a list is the argument vector as
// given. TypeError "Command <value> is not a list or string" for anything else.
std::vector<NamedCommand> parse_initialize_command(const json::Json& initialize_command);

// A variable that may hold a credential (API keys, tokens, passwords, agent sockets, database URLs):
// hooks from the repository never see one.
bool is_secret_environment_variable(std::string_view name);
// The program's environment without those variables.
ProcessEnv process_env_without_secrets();

}  // namespace drovanel
