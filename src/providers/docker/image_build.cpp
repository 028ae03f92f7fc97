#include "providers/docker/image_build.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "config/resources.hpp"
#include "config/settings.hpp"
#include "config/version.hpp"
#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/image_tarball.hpp"

namespace drovanel {
namespace {

using analytics::DrovanelPosthogEvent;
using analytics::ProductComponent;

constexpr std::size_t kWrapperFailureReasonLength = 200;

// The docker client's words when no engine answers its socket.
constexpr std::string_view kEngineUnreachableMarker = "Cannot connect to the Docker daemon";

// "ImageConfigError", without the namespaces.
std::string short_type_name(const std::exception_ptr& failure) {
    std::string name = exception_type_name(failure);
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

void emit_fallback_event(const std::optional<TaskID>& task_id, const std::string& reason) {
    if (!task_id) return;
    analytics::emit_posthog_event(analytics::PosthogEventModel<DefaultDevcontainerFallbackPayload>{
        .name = DrovanelPosthogEvent::ENVIRONMENT_SETUP_FELL_BACK_TO_DEFAULT_DEVCONTAINER,
        .component = ProductComponent::ENVIRONMENT_SETUP,
        .task_id = task_id->str(),
        .payload = DefaultDevcontainerFallbackPayload{.reason = reason}});
}

// DevcontainerError unless `path` lies inside `root` once links are resolved: what the repository
// names is built from the repository only.
void require_inside_repository(const std::filesystem::path& path, const std::filesystem::path& root,
                               std::string_view field) {
    const auto resolved = std::filesystem::weakly_canonical(path);
    const auto relative = resolved.lexically_relative(std::filesystem::weakly_canonical(root));
    if (relative.empty() || *relative.begin() == "..") {
        throw DevcontainerError(fmt::format("devcontainer.json {} {} lies outside the repository {}", field,
                                            resolved.string(), root.string()));
    }
}

// Whether `docker buildx` answers in the build's environment (Debian's engine comes without it).
bool has_buildx(ConcurrencyGroup& concurrency_group, const ProcessEnv& env) {
    const bool is_there =
        concurrency_group
            .run_process_to_completion({"docker", "buildx", "version"}, {.is_checked = false, .env = env})
            .returncode == 0;
    if (!is_there) {
        static std::once_flag said;
        std::call_once(said, [] {
            log::info("docker buildx is not installed: building with Docker's classic builder");
        });
    }
    return is_there;
}

// A buildx build run on Docker's classic builder, which knows no named contexts: each context's files
// become a throw-away image named for this build alone, and a copy of the Dockerfile points its
// `COPY --from=NAME` there. The images and the copy go with this object.
class ClassicBuild {
  public:
    ClassicBuild(const std::vector<std::string>& buildx_command, ConcurrencyGroup& concurrency_group,
                 const ProcessEnv& env)
        : images_{concurrency_group, env, {}} {
        const std::string build_id = generate_id().substr(0, 8);
        std::map<std::string, std::string> image_of_context;
        std::filesystem::path dockerfile;
        command_ = {"docker", "build", "--force-rm"};
        for (std::size_t i = 3; i < buildx_command.size(); ++i) {
            const std::string& word = buildx_command[i];
            if (word.starts_with("--progress=") || word.starts_with("--output=")) continue;
            if (word == "--build-context" && i + 1 < buildx_command.size()) {
                const std::string& context = buildx_command[++i];
                const auto equals = context.find('=');
                const std::string name = context.substr(0, equals);
                const std::string image = "drovanel-build-context:" + build_id + "-" + name;
                import_folder(name, context.substr(equals + 1), image);
                image_of_context[name] = image;
                continue;
            }
            if (word == "-f" && i + 1 < buildx_command.size()) {
                dockerfile = buildx_command[++i];
                command_.insert(command_.end(), {"-f", (folder_.path() / "Dockerfile").string()});
                continue;
            }
            command_.push_back(word);
        }
        std::ifstream in(dockerfile, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (!in) throw FileNotFoundEnvironmentError("Could not read the Dockerfile " + dockerfile.string());
        std::ofstream out(folder_.path() / "Dockerfile", std::ios::binary);
        out << pointed_at_images(text, image_of_context);
        if (!out.flush()) throw ProviderError("Could not write the classic build's Dockerfile");
    }

    ClassicBuild(const ClassicBuild&) = delete;
    ClassicBuild& operator=(const ClassicBuild&) = delete;

    const std::vector<std::string>& command() const { return command_; }

  private:
    void import_folder(const std::string& name, const std::string& folder, const std::string& image) {
        // Owned by root, as BuildKit hands local contexts over.
        const FinishedProcess imported =
            images_.group.run_process_to_completion({"sh", "-c",
                                                     "tar -C \"$1\" --owner=0 --group=0 --numeric-owner -cf "
                                                     "- . | docker image import - \"$2\" >/dev/null",
                                                     "sh", folder, image},
                                                    {.is_checked = false, .env = images_.env});
        if (imported.returncode != 0) {
            throw ProviderError(fmt::format("Could not prepare the build context {} from {}: {}", name,
                                            folder, strip_whitespace(imported.stderr)));
        }
        images_.names.push_back(image);
    }

    // `text` with every `--from=NAME` of a context naming its image instead.
    static std::string pointed_at_images(std::string text, const std::map<std::string, std::string>& images) {
        for (const auto& [name, image] : images) {
            const std::string flag = "--from=" + name;
            for (std::size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at)) {
                const std::size_t end = at + flag.size();
                if (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
                    at = end;
                    continue;
                }
                const std::string pointed = "--from=" + image;
                text.replace(at, flag.size(), pointed);
                at += pointed.size();
            }
        }
        return text;
    }

    // The context images, removed however the build ends (also when a later context fails to import).
    struct ContextImages {
        ConcurrencyGroup& group;
        const ProcessEnv env;
        std::vector<std::string> names;

        ~ContextImages() {
            if (names.empty()) return;
            std::vector<std::string> remove{"docker", "image", "rm", "-f"};
            remove.insert(remove.end(), names.begin(), names.end());
            try {
                const FinishedProcess removed =
                    group.run_process_to_completion(remove, {.is_checked = false, .env = env});
                if (removed.returncode != 0)
                    log::info("Could not remove the classic build's context images: {}",
                              strip_whitespace(removed.stderr));
            } catch (const std::exception& error) {
                log::info("Could not remove the classic build's context images: {}", error.what());
            }
        }
    };

    ContextImages images_;
    TemporaryFolder folder_;
    std::vector<std::string> command_;
};

struct UserStage {
    DevcontainerBuildPath road = DevcontainerBuildPath::IMAGE_NAME;
    // The wrapper's base: the user image's tag or the `image` text.
    std::string base_image;
};

UserStage build_user_stage(const std::filesystem::path& definition_path,
                           const DevcontainerDefinition& definition, const ProjectID& project_id,
                           const std::string& tag, ConcurrencyGroup& group,
                           const DevcontainerBuildOptions& options) {
    if (definition.initialize_command)
        run_initialize_command(*definition.initialize_command, definition_path, group);
    if (!definition.dockerfile && !definition.image) {
        throw DevcontainerError(
            "devcontainer.json must contain a 'build.dockerfile' field or an 'image' field, json_contents=" +
            definition.contents.dump());
    }
    if (definition.dockerfile && definition.image) {
        throw DevcontainerError(
            "devcontainer.json cannot contain both a 'build.dockerfile' field and an 'image' field, "
            "json_contents=" +
            definition.contents.dump());
    }
    if (!definition.dockerfile)
        return {.road = DevcontainerBuildPath::IMAGE_NAME, .base_image = *definition.image};

    const auto folder = std::filesystem::absolute(definition_path).parent_path();
    const auto dockerfile_path = (folder / *definition.dockerfile).lexically_normal();
    const auto build_folder = (folder / definition.context).lexically_normal();
    const auto repository = get_devcontainer_repository_root(definition_path);
    require_inside_repository(build_folder, repository, "build.context");
    require_inside_repository(dockerfile_path, repository, "build.dockerfile");
    if (!std::filesystem::exists(dockerfile_path))
        throw DevcontainerError("Dockerfile not found at " + dockerfile_path.string());
    log::info("Building user image from Dockerfile at {}, with build context at {}", dockerfile_path.string(),
              build_folder.string());
    const std::string user_image_tag = tag + std::string(kUserImageSuffix);
    const LocalDockerImage user_image =
        build_docker_image(dockerfile_path, project_id, group,
                           {.tag = user_image_tag, .secrets = options.secrets, .build_path = build_folder});
    emit_environment_setup_event(DrovanelPosthogEvent::ENVIRONMENT_SETUP_LOCAL_DOCKERFILE_BUILT,
                                 options.task_id);
    log::info("Built user image tag with tag={}, id={}", user_image_tag, user_image.image_id.str());
    return {.road = DevcontainerBuildPath::DOCKERFILE_NAME, .base_image = user_image_tag};
}

void emit_build_telemetry(const UserStage& stage, const std::filesystem::path& definition_path,
                          const std::string& tag, const std::optional<std::string>& fallback_reason) {
    try {
        analytics::emit_posthog_event(analytics::PosthogEventModel<DevcontainerBuildEventData>{
            .name = DrovanelPosthogEvent::TASK_START_MESSAGE,
            .component = ProductComponent::TASK,
            .payload = DevcontainerBuildEventData{.control_flow_path = std::string(enum_value(stage.road)),
                                                  .devcontainer_json_path = definition_path.string(),
                                                  .tag = tag,
                                                  .fallback_reason = fallback_reason}});
    } catch (const std::exception& error) {
        log::info("Failed to emit devcontainer build telemetry: {}", error.what());
    }
}

}  // namespace

std::filesystem::path get_wrapper_dockerfile_path() {
    return resource_path(kWrapperBuildResource) / "Dockerfile.telvo_addons";
}

std::vector<std::string> build_docker_image_command(const std::filesystem::path& dockerfile_path,
                                                    const std::string& tag,
                                                    const std::filesystem::path& build_path,
                                                    const std::filesystem::path& public_key_folder,
                                                    const BuildDockerImageOptions& options) {
    std::vector<std::string> command{"docker",
                                     "buildx",
                                     "build",
                                     "--progress=plain",
                                     "--output=type=docker,compression=uncompressed",
                                     "-f",
                                     dockerfile_path.string(),
                                     "-t",
                                     tag,
                                     "--build-arg",
                                     "BUILT_FROM_DROVANEL_VERSION=" + std::string(get_version()),
                                     "--build-arg",
                                     "BUILT_FROM_DROVANEL_GIT_HASH=" + std::string(get_git_commit_sha())};
    if (options.cached_repo_tarball_parent_directory) {
        command.insert(
            command.end(),
            {"--build-context", "telvo_user_repo=" + options.cached_repo_tarball_parent_directory->string()});
    }
    command.insert(command.end(), {"--build-context", "ssh_keypair_dir=" + public_key_folder.string()});
    if (options.base_image_tag)
        command.insert(command.end(), {"--build-arg", "BASE_IMAGE=" + *options.base_image_tag});
    if (options.container_user && !options.container_user->empty())
        command.insert(command.end(), {"--build-arg", "CONTAINER_USER=" + *options.container_user});
    if (options.disable_cache) command.emplace_back("--no-cache");
    command.push_back(build_path.string());
    return command;
}

LocalDockerImage build_docker_image(const std::filesystem::path& dockerfile_path, const ProjectID& project_id,
                                    ConcurrencyGroup& concurrency_group,
                                    const BuildDockerImageOptions& options) {
    return log_runtime("build_docker_image", [&] {
        if (!std::filesystem::exists(dockerfile_path))
            throw FileNotFoundEnvironmentError("Dockerfile not found at " + dockerfile_path.string());
        const std::string tag = options.tag.value_or("drovanel-image:" + generate_id().substr(0, 8));
        const std::filesystem::path build_path = options.build_path.value_or(dockerfile_path.parent_path());
        const auto command = build_docker_image_command(
            dockerfile_path, tag, build_path, ensure_task_container_public_key_folder(get_drovanel_folder()),
            options);
        const std::string command_line = shell_join(command);
        log::info("Building Docker image with tag {}", tag);
        log::debug("Building Docker image with build_path={}:\n{}", build_path.string(), command_line);

        ProcessEnv process_env = current_process_env();
        for (const auto& [name, value] : options.secrets) process_env.insert_or_assign(name, value.unwrap());
        std::optional<ClassicBuild> classic;
        if (!has_buildx(concurrency_group, process_env)) {
            process_env.insert_or_assign("DOCKER_BUILDKIT", "0");
            classic.emplace(command, concurrency_group, process_env);
        }
        const FinishedProcess build = concurrency_group.run_process_to_completion(
            classic ? classic->command() : command,
            {.is_checked = false,
             .cwd = build_path,
             .env = std::move(process_env),
             .trace_log_context = {{"sandbox_path", build_path.string()}, {"log_type", "command_log"}},
             .on_output = [](const std::string& line, bool) { log::debug("{}", strip_whitespace(line)); }});
        if (build.returncode != 0) {
            const std::string message = fmt::format(
                "Docker build failed - is your Docker up-to-date? Exit code {}: {}\nstdout=\n{}\nstderr=\n{}",
                build.returncode ? std::to_string(*build.returncode) : "None", command_line, build.stdout,
                build.stderr);
            const auto cause = std::make_exception_ptr(ProcessError(
                command, build.stdout, build.stderr, build.returncode, build.is_output_already_logged));
            // The classic builder has no marker of its own: whatever failed once the engine answered
            // failed in the build's steps.
            const bool is_steps_failure =
                classic ? build.stderr.find(kEngineUnreachableMarker) == std::string::npos
                        : build.stderr.find(kFailedToSolveMarker) != std::string::npos;
            if (is_steps_failure) throw ImageConfigError(message, cause);
            throw ProviderError(message, cause);
        }

        const FinishedProcess inspect = concurrency_group.run_process_to_completion(
            {"docker", "inspect", "-f", "{{.Id}}", tag}, {.is_checked = false});
        if (inspect.returncode != 0) throw ProviderError("Failed to inspect built image: " + inspect.stderr);
        const std::string image_id = strip_whitespace(inspect.stdout);
        log::info("Built Docker image {} with tag {}", image_id, tag);
        return LocalDockerImage{.image_id = DockerImageID(image_id), .project_id = project_id};
    });
}

void run_initialize_command(const json::Json& initialize_command,
                            const std::filesystem::path& devcontainer_path,
                            ConcurrencyGroup& concurrency_group) {
    log_runtime("initializeCommands", [&] {
        const std::vector<NamedCommand> commands = parse_initialize_command(initialize_command);
        const std::filesystem::path working_folder = get_initialize_command_working_folder(devcontainer_path);
        // Hooks come from the repository and run on the host: none of the server's credentials.
        const ProcessEnv process_env = process_env_without_secrets();
        std::vector<std::shared_ptr<RunningProcessWithOnLineCallback>> started;
        concurrency_group.make_concurrency_group("initializeCommands")->run([&](ConcurrencyGroup& hooks) {
            for (const auto& command : commands) {
                const std::string name = command.first;
                started.push_back(hooks.run_process_in_background(
                    command.second, {.cwd = working_folder,
                                     .env = process_env,
                                     .trace_log_context = {{"sandbox_path", working_folder.string()},
                                                           {"log_type", "command_log"}},
                                     .on_output = [name](const std::string& line, bool) {
                                         log::debug("#[{:>15}]: {}", name, strip_whitespace(line));
                                     }}));
            }
        });
        for (const auto& process : started) {
            const std::optional<int> exit_code = process->returncode();
            if (exit_code == 0) continue;
            json::Json described = json::Json::array();
            for (const auto& [name, argv] : commands) described.push_back({name, argv});
            throw ImageConfigError(
                fmt::format("running `initializeCommand` hooks failed? Path {}, Exit code {}: "
                            "{}\nstdout=\n{}\nstderr=\n{}",
                            working_folder.string(), exit_code ? std::to_string(*exit_code) : "None",
                            described.dump(), process->read_stdout(), process->read_stderr()));
        }
    });
}

LocalDockerImage build_local_devcontainer_image(
    const LocalDevcontainerImageConfig& config,
    const std::filesystem::path& cached_repo_tarball_parent_directory, const ProjectID& project_id,
    const std::string& tag, ConcurrencyGroup& concurrency_group, const DevcontainerBuildOptions& options) {
    return log_runtime("build_local_devcontainer_image", [&] {
        const std::filesystem::path definition_path =
            resolve_stored_devcontainer_json_path(config.devcontainer_json_path);
        log::info("Building local devcontainer image from {} with tag {}", definition_path.string(), tag);
        const auto control_plane = CONTROL_PLANE_FETCH_BACKGROUND_SETUP.start_run_in_background(
            "ControlPlaneFetchJoinedThread", concurrency_group);
        if (!std::filesystem::exists(definition_path))
            throw FileNotFoundEnvironmentError("devcontainer.json not found at " + definition_path.string());

        std::optional<std::string> container_user;
        std::optional<std::string> fallback_reason;
        UserStage stage;
        try {
            DevcontainerDefinition definition = read_devcontainer_definition(definition_path);
            container_user = definition.container_user;
            if (is_default_devcontainer_json_path(definition_path))
                definition.image = get_default_devcontainer_image_reference();
            stage =
                build_user_stage(definition_path, definition, project_id, tag, concurrency_group, options);
        } catch (const std::exception&) {
            const auto failure = std::current_exception();
            log_exception(failure,
                          "Failed to build user Dockerfile, falling back to default devcontainer image");
            fallback_reason = "Dockerfile build failed: " + short_type_name(failure);
            options.task_specific_context->emit_warning(
                "Failed to build devcontainer image from Dockerfile, falling back to default devcontainer "
                "image. "
                "Check the logs tab for additional details.");
            emit_fallback_event(options.task_id, *fallback_reason);
            stage = {.road = DevcontainerBuildPath::FALLBACK_TO_DEFAULT,
                     .base_image = get_default_devcontainer_image_reference()};
        }

        const auto build_wrapper = [&](const std::string& base_image) {
            return build_docker_image(
                get_wrapper_dockerfile_path(), project_id, concurrency_group,
                {.cached_repo_tarball_parent_directory = cached_repo_tarball_parent_directory,
                 .tag = tag,
                 .secrets = options.secrets,
                 .base_image_tag = base_image,
                 .container_user = container_user});
        };
        log::info("Building Telvo's wrapper image around user_image_tag={}", stage.base_image);
        std::optional<LocalDockerImage> image;
        try {
            image = build_wrapper(stage.base_image);
            emit_environment_setup_event(DrovanelPosthogEvent::ENVIRONMENT_SETUP_WRAPPER_DOCKERFILE_BUILT,
                                         options.task_id);
            log::info("Built Telvo's wrapper image with tag={}", tag);
        } catch (const std::exception&) {
            const auto failure = std::current_exception();
            log_exception(failure,
                          "Failed to build Telvo's wrapper around user_image_tag={}, falling back to default "
                          "devcontainer image.",
                          stage.base_image);
            options.task_specific_context->emit_warning(
                "Failed to build Telvo's wrapper around your devcontainer image, falling back to default "
                "devcontainer image. Check the logs tab for additional details.");
            const std::string debug_form = short_type_name(failure) + "(" + exception_text(failure) + ")";
            emit_fallback_event(options.task_id, "Telvo wrapper build failed: " +
                                                     debug_form.substr(0, kWrapperFailureReasonLength));
            image = build_wrapper(get_default_devcontainer_image_reference());
            emit_environment_setup_event(DrovanelPosthogEvent::ENVIRONMENT_SETUP_WRAPPER_DOCKERFILE_BUILT,
                                         options.task_id);
            log::info("As a fallback, built Telvo's wrapper image with tag={}", tag);
            stage.road = DevcontainerBuildPath::FALLBACK_TO_DEFAULT;
        }

        emit_build_telemetry(stage, definition_path, tag, fallback_reason);
        emit_environment_setup_event(DrovanelPosthogEvent::ENVIRONMENT_SETUP_WAITING_FOR_CONTROL_PLANE_SETUP,
                                     options.task_id);
        control_plane->join();
        return *image;
    });
}

void docker_pull_default_devcontainer(ConcurrencyGroup& concurrency_group) {
    log_runtime("docker_pull_default_devcontainer", [&] {
        const std::string reference = get_default_devcontainer_image_reference();
        // A local build (scripts/run.sh names it in the settings) has no digest to download by.
        if (concurrency_group
                .run_process_to_completion({"docker", "image", "inspect", reference}, {.is_checked = false})
                .returncode == 0) {
            log::info("Default devcontainer image {} is already there", reference);
            return;
        }
        log::info("Starting download and load of default devcontainer image: {}", reference);
        fetch_image_from_cdn(reference, ImagePurpose::DEFAULT_DEVCONTAINER, concurrency_group,
                             image_fetch_options_from_settings());
    });
}

BackgroundSetup PULL_DEFAULT_DEVCONTAINER_BACKGROUND_SETUP("DockerPullDefaultDevcontainerBackgroundSetup",
                                                           docker_pull_default_devcontainer);

std::vector<std::shared_ptr<ObservableThread>> start_control_plane_background_setup(
    const std::string& thread_suffix, ConcurrencyGroup& concurrency_group) {
    log::info("Starting background setup tasks for devcontainers.");
    return {PULL_DEFAULT_DEVCONTAINER_BACKGROUND_SETUP.start_run_in_background(
                "DockerPullDefaultDevcontainerBackgroundSetup_" + thread_suffix, concurrency_group),
            CONTROL_PLANE_FETCH_BACKGROUND_SETUP.start_run_in_background(
                "ControlPlaneFetchBackgroundSetup_" + thread_suffix, concurrency_group)};
}

}  // namespace drovanel
