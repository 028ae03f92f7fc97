#include "cli/maint/images/image_publishing.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/maint/images/control_plane_build.hpp"
#include "core/concurrency/thread_pool.hpp"
#include "core/log/log.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "core/utils/sequences.hpp"
#include "core/utils/text.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/devcontainer.hpp"
#include "providers/docker/image_build.hpp"
#include "providers/docker/image_tarball.hpp"

namespace drovanel::maint {

namespace {

namespace fs = std::filesystem;

// The order in which both the tarballs and the pins name the architectures.
constexpr std::array<std::string_view, 2> kPublishedPlatforms = {"arm64", "amd64"};

std::string git_head(ConcurrencyGroup& group) {
    return strip_whitespace(group.run_process_to_completion({"git", "rev-parse", "HEAD"}).stdout);
}

// Python's json.dumps with its default separators, which the pinned file has always been written with.
void append_one_line(const nlohmann::ordered_json& value, std::string& out) {
    const auto append_string = [&out](const std::string& text) {
        out += nlohmann::ordered_json(text).dump(-1, ' ', /*ensure_ascii=*/true);
    };
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!std::exchange(first, false)) out += ", ";
            append_string(key);
            out += ": ";
            append_one_line(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            append_one_line(value[i], out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', /*ensure_ascii=*/true);
    }
}

// The Docker client reads a plain-http registry only with --insecure, and only a loopback one (a
// test's) speaks plain http: registries elsewhere are read as Docker reads them by default.
std::vector<std::string> manifest_inspect_command(const std::string& image) {
    std::vector<std::string> command{"docker", "manifest", "inspect"};
    for (const std::string_view loopback : {"127.", "localhost:", "localhost/", "[::1]"}) {
        if (image.starts_with(loopback)) {
            command.emplace_back("--insecure");
            break;
        }
    }
    command.push_back(image);
    return command;
}

// The published reference of one architecture, checked for every architecture before anything is
// pulled.
std::string platform_reference(const std::string& image, std::string_view manifest,
                               std::string_view platform) {
    try {
        return image + "@sha256:" + control_plane_manifest_digest(manifest, platform);
    } catch (const TelvoItertoolsValueError& error) {
        throw TelvoItertoolsValueError(
            fmt::format("{} (the manifest's entries for {} in {})", error.message(), platform, image));
    }
}

// Runs every job at once on its own worker of a pool inside a group of its own; returns once all
// have ended, with the first failure rethrown.
void run_at_once(ConcurrencyGroup& parent, const std::string& group_name, const std::string& thread_prefix,
                 const std::vector<std::function<void(ConcurrencyGroup&)>>& jobs) {
    parent.make_concurrency_group(group_name)->run([&](ConcurrencyGroup& group) {
        ObservableThreadPoolExecutor pool(group,
                                          {.max_workers = jobs.size(), .thread_name_prefix = thread_prefix});
        pool.run([&](ObservableThreadPoolExecutor& workers) {
            std::vector<std::future<void>> futures;
            for (const auto& job : jobs) futures.push_back(workers.submit([&job, &group] { job(group); }));
            std::exception_ptr failure;
            for (auto& future : futures) {
                try {
                    future.get();
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
        });
    });
}

void write_whole(const fs::path& target, const std::string& text) {
    fs::create_directories(target.parent_path());
    atomic_writer_to(target,
                     [&](const fs::path& temporary) { std::ofstream(temporary, std::ios::binary) << text; },
                     {.replace_if_exists = true});
}

// Another user may own a link in /tmp; following it would write or read their file.
void refuse_symbolic_link(const fs::path& path) {
    if (fs::is_symlink(path))
        throw ImagePublishError(fmt::format("{} is a symbolic link; refusing to use it", path.string()));
}

void save_to_transfer_tarball(ConcurrencyGroup& group, const std::string& image, const fs::path& target) {
    refuse_symbolic_link(target);
    atomic_writer_to(target,
                     [&](const fs::path& temporary) {
                         group.run_process_to_completion({"docker", "save", "-o", temporary.string(), image});
                     },
                     {.replace_if_exists = true});
    log::info("Saved {} to {}", image, target.string());
}

}  // namespace

std::string control_plane_registry_prefix() {
    if (const char* prefix = std::getenv(std::string(kControlPlaneRegistryVariable).c_str());
        prefix && *prefix)
        return prefix;
    const std::string_view repository = kControlPlaneRepository;
    return std::string(repository.substr(0, repository.rfind('/')));
}

std::string image_tarball_key(std::string_view image_url, std::string_view platform) {
    return "images/" + docker_image_url_to_s3_safe_name(image_url, platform) + ".tar";
}

std::string pinned_manifest_text(std::string_view inspected) {
    const auto document = nlohmann::ordered_json::parse(inspected, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) throw ValueError("docker manifest inspect printed no JSON document");
    std::string out;
    append_one_line(document, out);
    return out + '\n';
}

void publish_image_tarball(ConcurrencyGroup& group, const std::string& image_url, std::string_view image_type,
                           std::string_view platform, const StorageClient& client,
                           const std::string& bucket) {
    log::info("Processing {} image for {} platform: {}", image_type, platform, image_url);
    const TemporaryFolder folder;
    const std::string platform_name = fmt::format("linux/{}", platform);
    // Docker's own account of a failure goes to the maintainer's terminal.
    const auto pass_through = [](const std::string& line, bool) { std::fputs(line.c_str(), stderr); };
    const auto succeeds = [&](std::vector<std::string> command) {
        return group
                   .run_process_to_completion(std::move(command),
                                              {.is_checked = false, .on_output = pass_through})
                   .returncode == 0;
    };
    // The engine holds one image per reference and refuses to pull another platform's under it
    // ("Cannot overwrite digest"): the default image is one reference for both platforms.
    group.run_process_to_completion({"docker", "image", "rm", image_url}, {.is_checked = false});
    if (!succeeds({"docker", "pull", "--platform", platform_name, image_url}))
        throw ImagePublishError(fmt::format("Failed to pull {} for platform {}", image_url, platform));
    const fs::path tarball = folder.path() / "docker_save.tar";
    if (!succeeds({"docker", "save", image_url, "-o", tarball.string()}))
        throw ImagePublishError(fmt::format("Failed to save {}", image_url));
    const std::string key = image_tarball_key(image_url, platform);
    const std::string sha256 = upload_file(tarball, key, bucket, client);
    // Only after the tarball: a reader never finds a checksum for an object still being written.
    const fs::path checksum = folder.path() / "docker_save.tar.sha256";
    std::ofstream(checksum, std::ios::binary) << sha256 << "  " << fs::path(key).filename().string() << '\n';
    upload_file(checksum, key + std::string(kChecksumSuffix), bucket, client);
    log::info("Uploaded {} to s3://{}/{}", image_url, bucket, key);
}

void build_and_publish_control_plane(ConcurrencyGroup& group, const BuildControlPlaneOptions& options) {
    std::string suffix;
    try {
        check_working_tree_is_clean(group);
    } catch (const ControlPlaneBuildError&) {
        if (!options.debug) throw;
        suffix = "-dirty";
    }
    require_depot_when_asked(options.use_depot);
    // Before the long build: missing credentials would otherwise only show after it.
    const StorageClient client = StorageClient::from_environment();
    const std::string bucket = image_bucket();
    const std::string commit = git_head(group) + suffix;
    const std::string image = control_plane_registry_prefix() + std::string(kControlPlaneImageName) + commit;
    build_control_plane(
        group, {.use_depot = options.use_depot, .commit = commit, .image_name = image, .push = true});
    const std::string manifest = group.run_process_to_completion(manifest_inspect_command(image)).stdout;
    std::vector<std::function<void(ConcurrencyGroup&)>> jobs;
    for (const std::string_view platform : kPublishedPlatforms) {
        jobs.emplace_back([&, platform, reference = platform_reference(image, manifest, platform)](
                              ConcurrencyGroup& workers) {
            publish_image_tarball(workers, reference, "control_plane", platform, client, bucket);
        });
    }
    run_at_once(group, "control_plane_building", "DockerDownloader", jobs);
    log::info("Successfully published control plane image to S3!");
    if (!options.update_pinned_version) return;
    write_whole(control_plane_tag_file(), commit + '\n');
    write_whole(control_plane_manifest_file(), pinned_manifest_text(manifest));
    log::info("Pinned {} in {} and {}", image, control_plane_tag_file().string(),
              control_plane_manifest_file().string());
}

void publish_control_plane_and_default_dev_container_to_s3(ConcurrencyGroup& group) {
    const StorageClient client = StorageClient::from_environment();
    const std::string bucket = image_bucket();
    const ControlPlaneImageNameProvider pins{.control_plane_tag_path = control_plane_tag_file(),
                                             .control_plane_manifest_path = control_plane_manifest_file(),
                                             .predetermined_run_mode = ControlPlaneRunMode::TAGGED_RELEASE};
    const std::string image = control_plane_registry_prefix() + std::string(kControlPlaneImageName) +
                              pins.get_control_plane_git_commit_hash();
    std::ifstream manifest_file(control_plane_manifest_file(), std::ios::binary);
    if (!manifest_file) throw ImagePublishError("Cannot read " + control_plane_manifest_file().string());
    const std::string manifest((std::istreambuf_iterator<char>(manifest_file)),
                               std::istreambuf_iterator<char>());
    std::vector<std::pair<std::string, std::string>> control_plane;
    for (const std::string_view platform : kPublishedPlatforms)
        control_plane.emplace_back(platform, platform_reference(image, manifest, platform));
    for (const auto& [platform, reference] : control_plane)
        publish_image_tarball(group, reference, "control_plane", platform, client, bucket);
    const std::string default_image = get_default_devcontainer_image_reference();
    for (const std::string_view platform : kPublishedPlatforms)
        publish_image_tarball(group, default_image, "default_devcontainer", platform, client, bucket);
    log::info("Successfully published all images to S3!");
}

void fetch_docker_data(ConcurrencyGroup& group) {
    const fs::path control_plane_tarball = fs::temp_directory_path() / kControlPlaneTransferTarball;
    const fs::path default_tarball = fs::temp_directory_path() / kDefaultDevcontainerTransferTarball;
    for (const fs::path& target : {control_plane_tarball, default_tarball}) refuse_symbolic_link(target);
    std::string control_plane_image;
    run_at_once(group, "fetching_docker_images", "fetch_docker_data",
                {[&](ConcurrencyGroup& workers) {
                     control_plane_image = build_control_plane_locally(workers, {.use_depot = true});
                 },
                 [](ConcurrencyGroup& workers) { docker_pull_default_devcontainer(workers); }});
    save_to_transfer_tarball(group, control_plane_image, control_plane_tarball);
    save_to_transfer_tarball(group, get_default_devcontainer_image_reference(), default_tarball);
}

void load_docker_data(ConcurrencyGroup& group) {
    for (const std::string_view name : {kControlPlaneTransferTarball, kDefaultDevcontainerTransferTarball}) {
        const fs::path tarball = fs::temp_directory_path() / name;
        refuse_symbolic_link(tarball);
        group.run_process_to_completion({"docker", "load", "-i", tarball.string()});
    }
    group.run_process_to_completion({"docker", "pull", get_default_devcontainer_image_reference()});
}

fs::path control_plane_tag_file() {
    return fs::path(kResourcesFolder) / CONTROL_PLANE_TAG_PATH;
}

fs::path control_plane_manifest_file() {
    return fs::path(kResourcesFolder) / CONTROL_PLANE_MANIFEST_PATH;
}

}  // namespace drovanel::maint
