#pragma once

// Modal images from Dockerfiles: the definition built from a Dockerfile's text, the provider's image
// built from a repository copy, and an older line-by-line builder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/object_ids.hpp"
#include "core/secrets/secret.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "providers/modal/modal_backend.hpp"
#include "providers/modal/modal_sandbox.hpp"

namespace drovanel {

struct DockerfileImageOptions {
    // The folder COPY and ADD read from.
    std::optional<std::filesystem::path> context_dir;
    // Given to every layer; also the registry credentials of the FROM image.
    std::optional<std::map<std::string, Secret>> secrets;
    // The Dockerfile's instructions go on top of it; the Dockerfile must then have no FROM.
    std::optional<ModalImageDefinition> initial_image;
    // One layer per instruction; otherwise one layer for all.
    bool is_each_layer_cached = true;
};

// ImageConfigError for a multi-stage Dockerfile, a missing FROM without initial image and a FROM with
// one; DockerfileParseError for text that is no Dockerfile.
ModalImageDefinition build_image_from_dockerfile_contents(std::string_view dockerfile_contents,
                                                          const DockerfileImageOptions& options = {});

struct ModalImageBuildOptions {
    std::optional<std::map<std::string, Secret>> secrets;
    std::optional<std::filesystem::path> log_folder;
    // Back-off seams of the throw-away sandbox.
    SandboxBuildOptions sandbox;
};

// Builds the Dockerfile at `relative_file_path` (below `baseline_repo_path`, which is also the build
// context) in an app named `run_id`, forcing the build with a throw-away sandbox.
ModalImage build_modal_image_from_baseline_repo(ModalBackend& backend,
                                                const std::filesystem::path& relative_file_path,
                                                const std::filesystem::path& baseline_repo_path,
                                                const std::string& run_id, const ProjectID& project_id,
                                                const ModalImageBuildOptions& options = {});

// A git repository cloned into an image at a fixed commit.
struct PinnedGitSource {
    std::string url;
    // 40 hexadecimal digits.
    std::string commit;
};

struct LineByLineImageOptions {
    std::map<std::string, Secret> secrets;
    bool is_including_ssh = true;
    TmuxMode tmux_mode = TmuxMode::APPEND;
    BashMode bash_mode = BashMode::APPEND;
    std::string python_version = "3.11";
    // A registry image to start from when the Dockerfile has no FROM.
    std::optional<std::string> base_image;
    bool disable_cache = false;
    // The tmux session-restore plugin; none leaves it out.
    std::optional<PinnedGitSource> tmux_plugin;
    // Relative COPY sources and the ".dockerignore" are taken from here.
    std::filesystem::path working_folder = std::filesystem::current_path();
};

// The definition the line-by-line builder makes of a Dockerfile's text. ImageConfigError for ARG,
// USER, a COPY that is not "COPY source destination", a FROM that is not the first instruction or
// has more than one argument, and anything before a base image.
ModalImageDefinition build_line_by_line_definition(std::string_view dockerfile_contents,
                                                   const LineByLineImageOptions& options = {});

// Reads the Dockerfile at `relative_file_path` (below the working folder), builds it line by line in
// an app named `run_id` and forces the build with a throw-away sandbox.
ModalImage build_modal_image(ModalBackend& backend, const std::filesystem::path& relative_file_path,
                             const std::string& run_id, const ProjectID& project_id,
                             const LineByLineImageOptions& options = {},
                             const ModalImageBuildOptions& build = {});

}  // namespace drovanel
