#include "cli/maint/release/local_testing_volume.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/maint/frontend/passed_through.hpp"
#include "cli/maint/images/control_plane_build.hpp"
#include "core/errors/errors.hpp"
#include "core/utils/files.hpp"
#include "providers/docker/control_plane.hpp"

namespace drovanel::maint {

namespace {

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Throws with the command's own words when it fails; its output has been passed through.
void run_step(ConcurrencyGroup& group, const std::vector<std::string>& command,
              const std::filesystem::path& cwd) {
    if (const int code = run_passing_output(group, command, cwd); code != 0) {
        throw ExpectedError(
            fmt::format("Command '{}' failed with exit code {}", join_command(command), code));
    }
}

}  // namespace

std::filesystem::path zip_control_plane_sources(ConcurrencyGroup& group, const std::filesystem::path& root) {
    const auto zip = root / kControlPlaneSourceZip;
    std::vector<std::string> command = {"zip", "-q", "-r", "-y"};
    std::filesystem::create_directories(zip.parent_path());
    atomic_writer_to(
        zip,
        [&](const std::filesystem::path& temporary) {
            command.push_back(temporary.string());
            for (const std::string_view subproject : CONTROL_PLANE_REQUIRED_SUBPROJECTS) {
                if (!std::filesystem::is_directory(root / subproject)) {
                    throw ExpectedError(fmt::format("No folder {} in {}", subproject, root.string()));
                }
                command.emplace_back(subproject);
            }
            // The archive's own folder is no source.
            command.insert(command.end(), {"-x", "drovanel/claude-container/build/*"});
            run_step(group, command, root);
        },
        {.replace_if_exists = true});
    return zip;
}

int rebuild_container_for_local_testing(const ReleaseContext& context,
                                        const std::string& control_plane_volume_name) {
    ConcurrencyGroup& group = context.group;
    const FinishedProcess top = group.run_process_to_completion({"git", "rev-parse", "--show-toplevel"},
                                                                {.cwd = context.working_directory()});
    const std::filesystem::path root = first_line(top.stdout);
    const auto zip = zip_control_plane_sources(group, root);
    const std::string image = ControlPlaneImageNameProvider{}.determine_control_plane_image_name(group);
    const std::string mount = fmt::format("{}:{}", control_plane_volume_name, kControlPlaneMountPoint);
    // A new volume is filled from the image's /telvo when first mounted.
    run_step(group, {"docker", "run", "--rm", "-v", mount, image, "true"}, root);
    const FinishedProcess started = group.run_process_to_completion(
        {"docker", "run", "-d", "-v", mount, image, "sleep", "infinity"}, {.cwd = root});
    const std::string container = first_line(started.stdout);
    std::printf("Using container id %s\n", container.c_str());
    const std::string workspace = std::string(kControlPlaneMountPoint) + "/workspace";
    const auto remove_container = [&] {
        group.run_process_to_completion({"docker", "kill", container}, {.is_checked = false});
        group.run_process_to_completion({"docker", "rm", "-f", container}, {.is_checked = false});
    };
    try {
        run_step(group, {"docker", "exec", container, "rm", "-rf", workspace}, root);
        run_step(group, {"docker", "exec", container, "mkdir", "-p", workspace}, root);
        run_step(group,
                 {"docker", "cp", zip.string(), container + ":" + workspace + "/control-plane-src.zip"},
                 root);
        run_step(group,
                 {"docker", "exec", "-w", workspace, container, "unzip", "-q", "-o", "control-plane-src.zip"},
                 root);
        run_step(group,
                 {"docker", "exec", "-w", workspace, container, std::string(kInstallControlPlaneDependencies),
                  workspace},
                 root);
        run_step(group,
                 {"docker", "exec", container, "touch",
                  fmt::format("{}/{}", kControlPlaneMountPoint, kControlPlaneVolumeReadyMarker)},
                 root);
    } catch (...) {
        remove_container();
        throw;
    }
    remove_container();
    return 0;
}

}  // namespace drovanel::maint
