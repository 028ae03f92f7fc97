#include "providers/docker/devcontainer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

#include "config/resources.hpp"
#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/serialization/json5.hpp"
#include "core/utils/process_env.hpp"
#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {
namespace {

using json::Json;

constexpr std::string_view kDevcontainerFolder = ".devcontainer";
constexpr std::string_view kDevcontainerFile = "devcontainer.json";
constexpr std::string_view kHiddenDevcontainerFile = ".devcontainer.json";

// A text field of the definition; absent when missing, null or empty.
std::optional<std::string> optional_text(const Json& object, std::string_view key, std::string_view name) {
    const auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string())
        throw DevcontainerError(
            fmt::format("devcontainer.json field '{}' must be a string, got {}", name, found->dump()));
    std::string text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_empty_value(const Json& value) {
    return value.is_null() || ((value.is_string() || value.is_array() || value.is_object()) && value.empty());
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

DevcontainerDefinition parse_devcontainer_definition(std::string_view text,
                                                     const std::filesystem::path& path) {
    Json contents = json5::parse(text);
    if (!contents.is_object())
        throw DevcontainerError(
            fmt::format("devcontainer.json must hold an object, json_contents={}", contents.dump()));
    DevcontainerDefinition definition{.path = path, .contents = contents};
    definition.container_user = optional_text(contents, "containerUser", "containerUser");
    if (const auto hooks = contents.find("initializeCommand");
        hooks != contents.end() && !is_empty_value(*hooks)) {
        definition.initialize_command = *hooks;
    }
    if (const auto build = contents.find("build"); build != contents.end() && !build->is_null()) {
        if (!build->is_object())
            throw DevcontainerError(
                fmt::format("devcontainer.json field 'build' must be an object, got {}", build->dump()));
        definition.dockerfile = optional_text(*build, "dockerfile", "build.dockerfile");
        if (auto context = optional_text(*build, "context", "build.context")) definition.context = *context;
    }
    definition.image = optional_text(contents, "image", "image");
    return definition;
}

DevcontainerDefinition read_devcontainer_definition(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw json5::MissingFileError("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse_devcontainer_definition(text.str(), path);
}

std::filesystem::path get_default_devcontainer_json_path() {
    const std::filesystem::path path = resource_path(kDefaultDevcontainerResource);
    if (!std::filesystem::is_regular_file(path))
        throw AssertionError("Default devcontainer.json not found at " + path.string());
    return path;
}

std::filesystem::path resolve_stored_devcontainer_json_path(const std::filesystem::path& stored) {
    std::error_code error;
    if (std::filesystem::exists(stored, error)) return stored;
    // Every place the default was ever stored from ends so: the source tree's
    // src/providers/docker/default_devcontainer and the resource roots' docker/default_devcontainer.
    const std::filesystem::path tail(kDefaultDevcontainerResource);
    auto name = stored.end();
    auto part = tail.end();
    while (part != tail.begin() && name != stored.begin()) {
        if (*--part != *--name) return stored;
    }
    if (part != tail.begin()) return stored;
    const std::filesystem::path resolved = get_default_devcontainer_json_path();
    log::info("The stored default devcontainer.json {} is gone; using {}", stored.string(),
              resolved.string());
    return resolved;
}

std::string get_default_devcontainer_image_reference() {
    if (auto configured = DrovanelSettings::load().DEFAULT_DEVCONTAINER_IMAGE;
        configured && !configured->empty()) {
        return *configured;
    }
    const auto path = get_default_devcontainer_json_path();
    const Json contents = json5::parse_file(path);
    const auto image = contents.is_object() ? contents.find("image") : contents.end();
    if (image == contents.end() || !image->is_string() || image->get<std::string>().empty())
        throw AssertionError("No 'image' field found in default devcontainer.json at " + path.string());
    return image->get<std::string>();
}

bool is_default_devcontainer_json_path(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::equivalent(path, get_default_devcontainer_json_path(), ignored);
}

std::filesystem::path get_devcontainer_json_path_from_repo_or_default(
    const std::filesystem::path& repo_path) {
    for (const auto& relative : {std::filesystem::path(kDevcontainerFolder) / kDevcontainerFile,
                                 std::filesystem::path(kDevcontainerFile)}) {
        const auto candidate = repo_path / relative;
        if (std::filesystem::exists(candidate)) {
            log::info("Found devcontainer.json at {}", relative.string());
            return candidate;
        }
    }
    const auto default_path = get_default_devcontainer_json_path();
    log::info("No devcontainer.json found, using the Drovanel default at {}", default_path.string());
    return default_path;
}

namespace {

// The repository folder for the three accepted places of a definition; absent for any other.
std::optional<std::filesystem::path> root_of_known_layout(const std::filesystem::path& devcontainer_path) {
    const auto absolute = std::filesystem::absolute(devcontainer_path).lexically_normal();
    const auto name = absolute.filename().string();
    const auto folder = absolute.parent_path();
    if (name == kDevcontainerFile && folder.filename() == kDevcontainerFolder) return folder.parent_path();
    if (name == kDevcontainerFile && folder.parent_path().filename() == kDevcontainerFolder)
        return folder.parent_path().parent_path();
    if (name == kHiddenDevcontainerFile) return folder;
    return std::nullopt;
}

}  // namespace

std::filesystem::path get_devcontainer_repository_root(const std::filesystem::path& devcontainer_path) {
    if (auto root = root_of_known_layout(devcontainer_path)) return *root;
    return std::filesystem::absolute(devcontainer_path).lexically_normal().parent_path();
}

std::filesystem::path get_initialize_command_working_folder(const std::filesystem::path& devcontainer_path) {
    if (auto root = root_of_known_layout(devcontainer_path)) return *root;
    throw ImageConfigError("devcontainer.json path is invalid " + devcontainer_path.string());
}

std::vector<NamedCommand> parse_initialize_command(const Json& initialize_command) {
    const auto as_argv = [](const Json& value) -> std::vector<std::string> {
        // A line is the user's shell command line (cd, &&, variables, globs), as the format runs it.
        if (value.is_string()) return {"/bin/sh", "-c", value.get<std::string>()};
        if (value.is_array() && std::all_of(value.begin(), value.end(),
                                            [](const Json& element) { return element.is_string(); })) {
            return value.get<std::vector<std::string>>();
        }
        throw TypeError("Command " + value.dump() + " is not a list or string");
    };
    std::vector<NamedCommand> commands;
    if (initialize_command.is_object()) {
        for (const auto& [name, value] : initialize_command.items())
            commands.emplace_back(name, as_argv(value));
    } else {
        commands.emplace_back("initializeCommand", as_argv(initialize_command));
    }
    return commands;
}

bool is_secret_environment_variable(std::string_view name) {
    const std::string text = upper(name);
    static constexpr std::array<std::string_view, 2> kSecretNames = {"DATABASE_URL", "SENTRY_DSN"};
    if (std::find(kSecretNames.begin(), kSecretNames.end(), text) != kSecretNames.end()) return true;
    static constexpr std::array<std::string_view, 8> kSecretFragments = {
        "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY", "API_KEY", "AUTH"};
    for (const auto fragment : kSecretFragments) {
        if (text.find(fragment) != std::string::npos) return true;
    }
    // Whole words only: "KEY" inside another word (KEYBOARD) is no key.
    static constexpr std::array<std::string_view, 5> kSecretWords = {"KEY", "KEYS", "PAT", "DSN", "COOKIE"};
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('_', start), text.size());
        const std::string_view word = std::string_view(text).substr(start, end - start);
        if (std::find(kSecretWords.begin(), kSecretWords.end(), word) != kSecretWords.end()) return true;
        start = end + 1;
    }
    return false;
}

ProcessEnv process_env_without_secrets() {
    ProcessEnv process_env = current_process_env();
    std::erase_if(process_env, [](const auto& entry) { return is_secret_environment_variable(entry.first); });
    return process_env;
}

}  // namespace drovanel
