#include "cli/maint/images/control_plane_build.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/log/log.hpp"
#include "core/processes/process_errors.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {

namespace {

namespace fs = std::filesystem;

const fs::path kBuildFolder = fs::path(kControlPlaneContext) / "build";

// The files that say what a project is and which versions it pins.
constexpr std::array<std::string_view, 4> kManifestNames = {"CMakeLists.txt", "CMakePresets.json",
                                                            "package.json", "package-lock.json"};

std::string output_of(ConcurrencyGroup& group, std::vector<std::string> command) {
    return strip_whitespace(group.run_process_to_completion(std::move(command)).stdout);
}

void copy_manifests(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const std::string_view name : kManifestNames) {
        if (fs::is_regular_file(from / name))
            fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
    }
}

// build/project-files/: the root's manifests, and each required folder's under its own path; every
// entry dated alike, so that the image build's cache does not depend on when they were written.
void write_project_files(ConcurrencyGroup& group) {
    const fs::path folder = kBuildFolder / "project-files";
    fs::remove_all(folder);
    copy_manifests(".", folder);
    if (fs::is_regular_file(kProjectManifest))
        fs::copy_file(kProjectManifest, folder / kProjectManifest, fs::copy_options::overwrite_existing);
    for (const std::string_view subproject : CONTROL_PLANE_REQUIRED_SUBPROJECTS)
        copy_manifests(subproject, folder / subproject);
    group.run_process_to_completion(
        {"find", folder.string(), "-exec", "touch", "-h", "-t", "202411141230.00", "{}", "+"});
}

void write_source_archive(ConcurrencyGroup& group) {
    std::vector<std::string> command{"git", "archive", "--format=zip",
                                     "--output=" + (kBuildFolder / "control-plane-src.zip").string(), "HEAD"};
    command.insert(command.end(), CONTROL_PLANE_REQUIRED_SUBPROJECTS.begin(),
                   CONTROL_PLANE_REQUIRED_SUBPROJECTS.end());
    group.run_process_to_completion(command);
}

std::vector<std::pair<std::string, std::string>> build_arguments(ConcurrencyGroup& group,
                                                                 const std::string& commit) {
    std::vector<std::pair<std::string, std::string>> arguments{
        {"_TELVO_BUILT_FROM_GIT_HASH", commit},
        {"_TELVO_BUILT_FROM_GIT_BRANCH", output_of(group, {"git", "rev-parse", "--abbrev-ref", "HEAD"})},
        {"_TELVO_BUILT_BY_USER", output_of(group, {"id", "-un"})},
        {"_TELVO_BUILT_AT_TIMESTAMP", output_of(group, {"date", "-u", "+%Y-%m-%dT%H:%M:%SZ"})},
        {"_TELVO_BUILT_AT_LAST_COMMIT_DATE",
         output_of(group, {"git", "log", "-1", "--date=format:%Y%m%d", "--format=%cd"})},
        {"_TELVO_BUILT_AT_LAST_COMMIT_TIMESTAMP", output_of(group, {"git", "log", "-1", "--format=%cI"})},
        {"_TELVO_BUILT_ON_HOSTNAME", output_of(group, {"hostname"})}};
    // Where no registry answers, the base is assembled from this machine's packages instead.
    if (const char* base = std::getenv(std::string(kControlPlaneBaseVariable).c_str()); base && *base)
        arguments.emplace_back(kControlPlaneBaseVariable, base);
    return arguments;
}

ImageBuilder pick_builder(ConcurrencyGroup& group, bool use_depot) {
    if (use_depot) return ImageBuilder::DEPOT;
    if (group.run_process_to_completion({"docker", "buildx", "version"}, {.is_checked = false}).returncode ==
        0)
        return ImageBuilder::BUILDX;
    log::info("docker buildx is not installed: building with Docker's classic builder");
    return ImageBuilder::CLASSIC;
}

}  // namespace

std::vector<std::string> control_plane_build_command(
    const ControlPlaneBuild& build, ImageBuilder builder,
    const std::vector<std::pair<std::string, std::string>>& build_args) {
    std::vector<std::string> command;
    switch (builder) {
        case ImageBuilder::DEPOT:
            command = {"depot", "build"};
            break;
        case ImageBuilder::BUILDX:
            command = {"docker", "buildx", "build"};
            break;
        case ImageBuilder::CLASSIC:
            command = {"docker", "build"};
            break;
    }
    command.insert(command.end(), {"-f", std::string(kControlPlaneDockerfile)});
    for (const auto& [name, value] : build_args)
        command.insert(command.end(), {"--build-arg", name + "=" + value});
    if (build.push) {
        command.insert(command.end(),
                       {"--platform", "linux/amd64,linux/arm64", "-t", build.image_name, "--push"});
        if (builder == ImageBuilder::DEPOT) {
            command.emplace_back("--save");
        } else {
            const std::string cache =
                build.image_name.substr(0, build.image_name.find("/drovanelbase_nix:")) +
                "/drovnelbase_nix_buildcache:buildcache";
            command.insert(command.end(), {"--build-arg", "BUILDKIT_INLINE_CACHE=1",
                                           "--cache-to=type=registry,ref=" + cache + ",mode=max",
                                           "--cache-from=type=registry,ref=" + cache});
        }
    } else {
        command.insert(command.end(), {"-t", build.image_name});
        // The classic builder always puts what it built into the local store.
        if (builder != ImageBuilder::CLASSIC) command.emplace_back("--load");
    }
    command.emplace_back(kControlPlaneContext);
    return command;
}

void require_depot_when_asked(bool use_depot) {
    if (use_depot && !is_executable_on_path("depot"))
        throw ControlPlaneBuildError("The Depot command-line tool is not installed; run with --no-use-depot");
}

void build_control_plane(ConcurrencyGroup& group, const ControlPlaneBuild& build) {
    if (!fs::exists(".git")) throw ControlPlaneBuildError("This command must be run from the git repo root");
    require_depot_when_asked(build.use_depot);
    fs::create_directories(kBuildFolder);
    write_project_files(group);
    write_source_archive(group);
    group.run_process_to_completion(
        {"bash", std::string(kControlPlanePrepareScript), (kBuildFolder / "programs").string()},
        {.on_output = [](const std::string& line, bool) { std::fputs(line.c_str(), stderr); }});
    const auto command = control_plane_build_command(build, pick_builder(group, build.use_depot),
                                                     build_arguments(group, build.commit));
    ProcessEnv env = current_process_env();
    if (command[1] == "buildx") env["DOCKER_BUILDKIT"] = "1";
    log::info("Building {}", build.image_name);
    const FinishedProcess result = group.run_process_to_completion(
        command, {.is_checked = false, .env = env, .on_output = [](const std::string& line, bool is_stdout) {
                      std::fputs(line.c_str(), is_stdout ? stdout : stderr);
                  }});
    if (result.returncode != 0) throw ControlPlaneBuildError("Docker build failed");
}

void check_working_tree_is_clean(ConcurrencyGroup& group) {
    const FinishedProcess status =
        group.run_process_to_completion({"git", "status", "--porcelain"}, {.is_checked = false});
    if (status.returncode != 0 || !status.stdout.empty() || !status.stderr.empty())
        throw ControlPlaneBuildError(
            "Git working directory is not clean. Please commit or stash changes first.");
}

fs::path local_control_plane_tag_file() {
    return fs::path(kResourcesFolder) / CONTROL_PLANE_LOCAL_TAG_PATH;
}

std::string build_control_plane_locally(ConcurrencyGroup& group, const BuildLocallyOptions& options) {
    check_working_tree_is_clean(group);
    const std::string commit = output_of(group, {"git", "rev-parse", "HEAD"});
    const std::string image = std::string(kLocalControlPlaneImagePrefix) + commit;
    build_control_plane(group, {.use_depot = options.use_depot, .commit = commit, .image_name = image});
    // Only now: a tag file written before the build would leave the program naming a missing image.
    const fs::path tag_file = local_control_plane_tag_file();
    fs::create_directories(tag_file.parent_path());
    atomic_writer_to(
        tag_file,
        [&](const fs::path& temporary) { std::ofstream(temporary, std::ios::binary) << commit << '\n'; },
        {.replace_if_exists = true});
    log::info("Built {}; the program now runs it ({})", image, tag_file.string());
    return image;
}

}  // namespace drovanel::maint
