#include "providers/modal/modal_images.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/utils/files.hpp"
#include "core/utils/text.hpp"
#include "providers/modal/dockerfile.hpp"
#include "providers/modal/modal_output.hpp"

namespace drovanel {

namespace {

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw ImageConfigError(fmt::format("Cannot read the Dockerfile {}", path.string()));
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                kAlphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

ModalImage force_build(ModalBackend& backend, const ModalAppRun& app, const ModalImageDefinition& definition,
                       const std::string& run_id, const ProjectID& project_id,
                       const SandboxBuildOptions& seams) {
    ModalEnvironmentConfig config;
    config.unencrypted_ports = std::vector<int>{CONTAINER_SSH_PORT};
    SandboxBuildOptions options = seams;
    options.should_run_ssh_server = false;
    std::shared_ptr<ModalSandbox> sandbox;
    try {
        sandbox = build_sandbox_in_app(backend, app, definition, config, options);
        ModalImage image{
            .image_id = ModalImageObjectID(backend.image_id_of(*sandbox)),
            .project_id = project_id,
            .app_name = run_id,
        };
        terminate_ignoring_timeout(*sandbox);
        return image;
    } catch (...) {
        if (sandbox) terminate_ignoring_timeout(*sandbox);
        throw;
    }
}

std::string shell_write_command(std::string_view path, std::string_view content, bool is_appending) {
    const auto folder = std::filesystem::path(path).parent_path().string();
    return fmt::format("RUN mkdir -p {} && echo {} | base64 -d {} {}", folder, base64(content),
                       is_appending ? ">>" : ">", path);
}

bool starts_with_word(std::string_view line, std::string_view word) {
    if (line.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
    }
    return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t';
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

// Files below `source` that the working folder's ".dockerignore" leaves out, relative to `source`.
std::vector<std::filesystem::path> ignored_files(const std::filesystem::path& source,
                                                 const std::filesystem::path& working_folder) {
    if (!std::filesystem::is_regular_file(working_folder / ".dockerignore") ||
        !std::filesystem::is_directory(source)) {
        return {};
    }
    std::vector<std::filesystem::path> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
        if (entry.is_regular_file()) all.push_back(entry.path());
    }
    const auto kept = filter_excluded_files(all, working_folder, ".dockerignore");
    const std::set<std::filesystem::path> kept_set(kept.begin(), kept.end());
    std::vector<std::filesystem::path> ignored;
    for (const auto& file : all) {
        if (!kept_set.contains(file) && !kept_set.contains(std::filesystem::relative(file, working_folder))) {
            ignored.push_back(std::filesystem::relative(file, source));
        }
    }
    return ignored;
}

bool is_commit_id(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

ModalImageDefinition build_image_from_dockerfile_contents(std::string_view dockerfile_contents,
                                                          const DockerfileImageOptions& options) {
    const auto parsed = parse_dockerfile(dockerfile_contents);
    const auto count_from = std::count_if(parsed.instructions.begin(), parsed.instructions.end(),
                                          [](const DockerfileInstruction& i) { return i.keyword == "FROM"; });
    if (count_from > 1) throw ImageConfigError("Multistage Dockerfiles are not supported yet");

    ModalImageDefinition image;
    std::vector<const DockerfileInstruction*> instructions;
    if (!options.initial_image) {
        const auto from = std::find_if(parsed.instructions.rbegin(), parsed.instructions.rend(),
                                       [](const DockerfileInstruction& i) { return i.keyword == "FROM"; });
        if (from == parsed.instructions.rend())
            throw ImageConfigError("Dockerfile must have a FROM instruction");
        image.base = ModalImageFromRegistry{
            .reference = parse_from(*from).image,
            .credentials = options.secrets,
            .add_python = std::nullopt,
        };
        for (auto it = from.base(); it != parsed.instructions.end(); ++it) instructions.push_back(&*it);
    } else {
        if (count_from > 0) {
            throw ImageConfigError("If initial_image is provided, Dockerfile cannot have a FROM instruction");
        }
        image = *options.initial_image;
        for (const auto& instruction : parsed.instructions) instructions.push_back(&instruction);
    }
    if (instructions.empty()) return image;

    const auto secrets = options.secrets.value_or(std::map<std::string, Secret>{});
    if (options.is_each_layer_cached) {
        for (const auto* instruction : instructions) {
            image.layers.emplace_back(ModalDockerfileLayer{
                .commands = {instruction->text()}, .context_dir = options.context_dir, .secrets = secrets});
        }
    } else {
        ModalDockerfileLayer layer{.commands = {}, .context_dir = options.context_dir, .secrets = secrets};
        for (const auto* instruction : instructions) layer.commands.push_back(instruction->text());
        image.layers.emplace_back(std::move(layer));
    }
    return image;
}

ModalImage build_modal_image_from_baseline_repo(ModalBackend& backend,
                                                const std::filesystem::path& relative_file_path,
                                                const std::filesystem::path& baseline_repo_path,
                                                const std::string& run_id, const ProjectID& project_id,
                                                const ModalImageBuildOptions& options) {
    const auto dockerfile = read_text_file(baseline_repo_path / relative_file_path);
    return use_modal_app(
        backend, run_id, {.log_folder = options.log_folder}, [&](ModalAppWithOutputBuffer& app) {
            const auto definition = build_image_from_dockerfile_contents(
                dockerfile, {.context_dir = baseline_repo_path, .secrets = options.secrets});
            return force_build(backend, app.run, definition, run_id, project_id, options.sandbox);
        });
}

ModalImageDefinition build_line_by_line_definition(std::string_view dockerfile_contents,
                                                   const LineByLineImageOptions& options) {
    std::optional<ModalImageDefinition> image;
    std::optional<std::string> base_reference = options.base_image;
    if (base_reference) {
        image = ModalImageDefinition{.base = ModalImageFromRegistry{.reference = *base_reference,
                                                                    .credentials = std::nullopt,
                                                                    .add_python = options.python_version},
                                     .layers = {}};
    }
    const auto add_command = [&](const std::string& command, const std::string& line) {
        if (!image) throw ImageConfigError(fmt::format("No base image before: {}", line));
        image->layers.emplace_back(ModalDockerfileLayer{
            .commands = {command}, .secrets = options.secrets, .force_build = options.disable_cache});
    };

    std::vector<std::string> lines_so_far;
    bool has_instruction = false;
    std::istringstream stream{std::string(dockerfile_contents)};
    for (std::string raw; std::getline(stream, raw);) {
        const auto line = strip_whitespace(raw);
        if (line.empty() || line.front() == '#') continue;
        lines_so_far.push_back(line);
        if (starts_with_word(line, "ARG")) {
            throw ImageConfigError(
                "ARGs will not work in line-by-line dockerfile execution; use ENV instead.");
        }
        if (starts_with_word(line, "USER")) {
            throw ImageConfigError("USER will not work in line-by-line dockerfile execution.");
        }
        if (starts_with_word(line, "FROM")) {
            const auto words = words_of(line);
            if (has_instruction)
                throw ImageConfigError(fmt::format("FROM must be the first instruction: {}", line));
            if (words.size() != 2)
                throw ImageConfigError(fmt::format("FROM takes exactly one image: {}", line));
            base_reference = words[1];
            image = ModalImageDefinition{.base = ModalImageFromRegistry{.reference = words[1],
                                                                        .credentials = std::nullopt,
                                                                        .add_python = options.python_version},
                                         .layers = {}};
        } else if (starts_with_word(line, "COPY")) {
            const auto words = words_of(line);
            if (words.size() != 3) {
                throw ImageConfigError(fmt::format(
                    "COPY takes exactly a source and a destination (paths with spaces are not supported): {}",
                    line));
            }
            if (!image) throw ImageConfigError(fmt::format("No base image before: {}", line));
            const auto source =
                std::filesystem::absolute(options.working_folder / words[1]).lexically_normal();
            nlohmann::json secrets_json = nlohmann::json::object();
            for (const auto& [name, value] : options.secrets) secrets_json[name] = value.unwrap();
            std::string key_text =
                secrets_json.dump() + "\n" + options.python_version + "\n" + base_reference.value_or("");
            for (const auto& earlier : lines_so_far) key_text += "\n" + earlier;
            image->layers.emplace_back(ModalLocalDirLayer{
                .local_path = source,
                .remote_path = words[2],
                .ignored = ignored_files(source, options.working_folder),
                .cache_key = hash_string(key_text),
                .force_build = options.disable_cache,
            });
        } else {
            add_command(line, line);
        }
        has_instruction = true;
    }

    if (!image) throw ImageConfigError("The Dockerfile names no base image and none was given");
    if (options.is_including_ssh) {
        add_command("RUN apt-get update && apt-get install -y --no-install-recommends openssh-server", "ssh");
        add_command("RUN mkdir -p /run/sshd", "ssh");
    }
    if (options.tmux_plugin) {
        if (!is_commit_id(options.tmux_plugin->commit)) {
            throw ValueError(fmt::format("The tmux plugin must be pinned to a full commit id, not '{}'",
                                         options.tmux_plugin->commit));
        }
        constexpr std::string_view kPluginFolder = "/root/.tmux/plugins/tmux-resurrect/";
        add_command(fmt::format("RUN git clone {0} {1} && git -C {1} checkout --detach {2}",
                                options.tmux_plugin->url, kPluginFolder, options.tmux_plugin->commit),
                    "tmux plugin");
    }
    if (options.tmux_mode != TmuxMode::IGNORE) {
        add_command(
            shell_write_command("/root/.tmux.conf", TMUX_CONTENTS, options.tmux_mode == TmuxMode::APPEND),
            "tmux");
    }
    if (options.bash_mode != BashMode::IGNORE) {
        add_command(
            shell_write_command("/root/.bashrc", BASHRC_CONTENTS, options.bash_mode == BashMode::APPEND),
            "bash");
    }
    return *image;
}

ModalImage build_modal_image(ModalBackend& backend, const std::filesystem::path& relative_file_path,
                             const std::string& run_id, const ProjectID& project_id,
                             const LineByLineImageOptions& options, const ModalImageBuildOptions& build) {
    const auto dockerfile = read_text_file(options.working_folder / relative_file_path);
    return use_modal_app(
        backend, run_id, {.log_folder = build.log_folder}, [&](ModalAppWithOutputBuffer& app) {
            const auto definition = build_line_by_line_definition(dockerfile, options);
            return force_build(backend, app.run, definition, run_id, project_id, build.sandbox);
        });
}

}  // namespace drovanel
