#include "providers/docker/control_plane.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "config/resources.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/process_errors.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/text.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/image_tarball.hpp"

namespace drovanel {
namespace {

class ControlPlaneFileNotFoundError : public Error, public FileNotFoundError {
  public:
    using Error::Error;
};

std::string read_stripped(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ControlPlaneFileNotFoundError(fmt::format("No such file: {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return strip_whitespace(text.str());
}

// The name goes into "-v <name>:<mount point>", where anything holding a "/" would mount a host path.
const std::string& checked_volume_name(const std::string& name, std::string_view origin) {
    static const std::regex kVolumeName("[A-Za-z0-9][A-Za-z0-9_.-]*");
    if (!std::regex_match(name, kVolumeName)) {
        throw ValueError(fmt::format("Not a Docker volume name ({}): {}", origin, quoted_literal(name)));
    }
    return name;
}

std::string say(const std::string& line) {
    return "printf '%s\\n' " + shell_quote(line);
}

// Copies /telvo into the volume unless its marker says an earlier copy finished; the marker is
// written only after a complete copy.
std::string fill_script(const std::string& volume) {
    const std::string volume_dir(kControlPlaneVolumeFillMountPoint);
    const std::string marker = volume_dir + "/" + std::string(kControlPlaneVolumeReadyMarker);
    return fmt::format(
        "set -e\n"
        "if [ -f {marker} ]; then\n"
        "  {ready}\n"
        "  exit 0\n"
        "fi\n"
        "{start}\n"
        "rsync -a {source}/. {volume_dir}/\n"
        "touch {marker}\n"
        "{done}\n",
        fmt::arg("marker", marker),
        fmt::arg("ready", say("_fetch_control_plane_volume: " + volume + " already exists and is ready.")),
        fmt::arg("start",
                 say("_fetch_control_plane_volume: Initializing " + volume + " volume, copying from " +
                     std::string(kControlPlaneMountPoint) + " to " + volume_dir + "...")),
        fmt::arg("source", kControlPlaneMountPoint), fmt::arg("volume_dir", volume_dir),
        fmt::arg("done", say("_fetch_control_plane_volume: " + volume +
                             " finished rsync'ing from image into volume.")));
}

}  // namespace

std::filesystem::path ControlPlaneImageNameProvider::default_control_plane_tag_path() {
    return resource_path(CONTROL_PLANE_TAG_PATH);
}

std::filesystem::path ControlPlaneImageNameProvider::default_control_plane_local_tag_path() {
    return resource_path(CONTROL_PLANE_LOCAL_TAG_PATH);
}

std::filesystem::path ControlPlaneImageNameProvider::default_control_plane_manifest_path() {
    return resource_path(CONTROL_PLANE_MANIFEST_PATH);
}

ControlPlaneRunMode ControlPlaneImageNameProvider::determine_current_run_mode() const {
    if (predetermined_run_mode) return *predetermined_run_mode;
    std::error_code ignored;
    return std::filesystem::is_regular_file(control_plane_local_tag_path, ignored)
               ? ControlPlaneRunMode::LOCALLY_BUILT
               : ControlPlaneRunMode::TAGGED_RELEASE;
}

std::string ControlPlaneImageNameProvider::get_control_plane_git_commit_hash() const {
    return read_stripped(determine_current_run_mode() == ControlPlaneRunMode::LOCALLY_BUILT
                             ? control_plane_local_tag_path
                             : control_plane_tag_path);
}

std::string ControlPlaneImageNameProvider::get_control_plane_sha_from_manifest_file(
    ConcurrencyGroup& group) const {
    std::ifstream in(control_plane_manifest_path, std::ios::binary);
    if (!in) {
        throw ControlPlaneFileNotFoundError(
            fmt::format("No such file: {}", control_plane_manifest_path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return control_plane_manifest_digest(text.str(), get_platform_architecture(group));
}

std::string ControlPlaneImageNameProvider::get_control_plane_sha_from_local_docker_image(
    const std::string& image_name, ConcurrencyGroup& group) const {
    const FinishedProcess inspect =
        group.run_process_to_completion({"docker", "image", "inspect", "--format", "{{.Id}}", image_name});
    const std::string id = strip_whitespace(inspect.stdout);
    constexpr std::string_view kPrefix = "sha256:";
    return id.starts_with(kPrefix) ? id.substr(kPrefix.size()) : "unknown_sha256";
}

std::string ControlPlaneImageNameProvider::get_control_plane_image_sha256(ConcurrencyGroup& group) const {
    if (determine_current_run_mode() == ControlPlaneRunMode::LOCALLY_BUILT) {
        return get_control_plane_sha_from_local_docker_image(determine_control_plane_image_name(group),
                                                             group);
    }
    return get_control_plane_sha_from_manifest_file(group);
}

std::string ControlPlaneImageNameProvider::determine_control_plane_image_name(ConcurrencyGroup& group) const {
    const std::string tag = get_control_plane_git_commit_hash();
    if (determine_current_run_mode() == ControlPlaneRunMode::LOCALLY_BUILT) {
        return std::string(kLocallyBuiltControlPlanePrefix) + tag;
    }
    return fmt::format("{}:{}@sha256:{}", kControlPlaneRepository, tag,
                       get_control_plane_sha_from_manifest_file(group));
}

std::string ControlPlaneImageNameProvider::get_control_plane_volume_name(ConcurrencyGroup& group) const {
    if (const char* volume = std::getenv(std::string(kControlPlaneVolumeEnvVar).c_str());
        volume != nullptr && *volume != '\0') {
        return checked_volume_name(volume, kControlPlaneVolumeEnvVar);
    }
    return checked_volume_name(fmt::format("telvo_control_plane_{}_{}", get_control_plane_git_commit_hash(),
                                           get_control_plane_image_sha256(group)),
                               "control-plane tag and digest");
}

std::vector<std::string> get_control_plane_volume_docker_args(ConcurrencyGroup& group,
                                                              const ControlPlaneImageNameProvider& names) {
    return {"-v",
            fmt::format("{}:{}:ro", names.get_control_plane_volume_name(group), kControlPlaneMountPoint)};
}

void fetch_control_plane_volume(ConcurrencyGroup& group, const ControlPlaneImageNameProvider& names) {
    log_runtime("_fetch_control_plane_volume", [&] {
        std::string image = names.determine_control_plane_image_name(group);
        if (names.determine_current_run_mode() == ControlPlaneRunMode::TAGGED_RELEASE) {
            image = fetch_image_from_cdn(image, ImagePurpose::CONTROL_PLANE, group,
                                         image_fetch_options_from_settings());
        }
        const std::string volume = names.get_control_plane_volume_name(group);
        log::info("Making sure {} volume exists.", volume);
        FinishedProcess fill;
        try {
            fill = group.run_process_to_completion(
                {"docker", "run", "--rm", "-v",
                 fmt::format("{}:{}", volume, kControlPlaneVolumeFillMountPoint), image, "sh", "-c",
                 fill_script(volume)},
                {.on_output = [](const std::string& line, bool) {
                    log::debug("{}", strip_whitespace(line));
                }});
        } catch (const ProcessError&) {
            throw ControlPlaneFetchError(
                fmt::format("Failed to fetch control plane volume {} from image {}", volume, image),
                std::current_exception());
        }
        log::info("Finished process to fetch volume_name={}: stdout={}, stderr={}", volume, fill.stdout,
                  fill.stderr);
    });
}

BackgroundSetup CONTROL_PLANE_FETCH_BACKGROUND_SETUP("DrovanelControlPlaneVolumeFetchBackgroundSetup",
                                                     [](ConcurrencyGroup& group) {
                                                         fetch_control_plane_volume(group);
                                                     });

}  // namespace drovanel
