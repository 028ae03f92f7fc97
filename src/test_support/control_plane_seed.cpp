#include "test_support/control_plane_seed.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

namespace {

std::string& seeded_volume() {
    static std::string volume;
    return volume;
}

std::string sshd_wrapper() {
    return "#!/bin/sh\n"
           "if [ -e " +
           std::string(kSshdComplaintMarker) +
           " ]; then\n"
           "  echo 'sshd: test complaint' >&2\n"
           // Well before the log line, so that the complaint is there when the log is read.
           "  sleep 1\n"
           "fi\n"
           "exec /usr/sbin/sshd \"$@\"\n";
}

// The pre-tool hook's wait: until the ready marker ($1) exists, at most
// DROVANEL_TOOL_READINESS_TIMEOUT seconds; exit status 2 (which makes Claude Code refuse the tool
// call and show the reason) when it never came.
std::string check_tool_readiness_script() {
    return "#!/bin/sh\n"
           "marker=${1:?usage: check_tool_readiness.sh MARKER}\n"
           "limit=${DROVANEL_TOOL_READINESS_TIMEOUT:-120}\n"
           "[ -e \"$marker\" ] && exit 0\n"
           "echo \"check_tool_readiness: waiting for $marker\" >&2\n"
           "deadline=$(($(date +%s) + limit))\n"
           "while [ ! -e \"$marker\" ]; do\n"
           "  if [ \"$(date +%s)\" -ge \"$deadline\" ]; then\n"
           "    echo \"Tools are not ready after ${limit} s ($marker is missing)\" >&2\n"
           "    exit 2\n"
           "  fi\n"
           "  sleep 0.1\n"
           "done\n";
}

}  // namespace

void seed_control_plane() {
    std::string& volume = seeded_volume();
    if (!volume.empty()) return;
    volume = unique_docker_name("drovanel-test-cp");
    ::setenv(std::string(kControlPlaneVolumeEnvVar).c_str(), volume.c_str(), 1);
    ConcurrencyGroup group("seed_control_plane");
    group.run([&](ConcurrencyGroup& g) {
        const std::string reference = ControlPlaneImageNameProvider{}.determine_control_plane_image_name(g);
        const auto cache_dir = get_image_cache_dir(get_drovanel_folder(), ImagePurpose::CONTROL_PLANE);
        std::filesystem::create_directories(cache_dir);
        const TempDir files;
        const auto bin = files.path() / "telvo" / "nix_bin";
        write_text(bin / "sshd", sshd_wrapper());
        namespace fs = std::filesystem;
        fs::permissions(bin / "sshd", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        fs::copy_file("/usr/bin/ssh-keygen", bin / "ssh-keygen");
        const auto readiness = files.path() / "telvo" / "bin" / "check_tool_readiness.sh";
        write_text(readiness, check_tool_readiness_script());
        fs::permissions(readiness, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        const std::string container = unique_docker_name("drovanel-test-cp");
        const std::string image = container + ":cp";
        run_blocking({"docker", "create", "--name", container, test_base_image(), "true"});
        run_blocking({"docker", "cp", (files.path() / "telvo").string(), container + ":/"});
        run_blocking({"docker", "commit", container, image});
        run_blocking({"docker", "rm", container});
        run_blocking({"docker", "save", "-o",
                      (cache_dir / (extract_image_digest(reference) + ".tar")).string(), image});
        run_blocking({"docker", "rmi", image}, {.is_checked = false});
    });
}

void remove_seeded_control_plane() {
    if (seeded_volume().empty()) return;
    run_blocking({"docker", "volume", "rm", "-f", seeded_volume()}, {.is_checked = false});
}

void prepare_task_image_suite() {
    use_temporary_data_folder();
    isolate_git_config();
    if (!test_base_image().empty()) ::setenv("DEFAULT_DEVCONTAINER_IMAGE", test_base_image().c_str(), 1);
}

}  // namespace drovanel::test
