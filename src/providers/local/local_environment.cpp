#include "providers/local/local_environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "core/utils/text.hpp"
#include "core/utils/unique_fd.hpp"
#include "interfaces/environments/environment_paths.hpp"
#include "interfaces/environments/provider.hpp"
#include "services/git_repo/git_repos.hpp"

namespace drovanel {

namespace fs = std::filesystem;

namespace {

// How much of a command the launch line shows.
constexpr std::size_t kLaunchLogCommandLength = 50;

// The first `length` bytes of `text`, never cutting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t length) {
    if (text.size() <= length) return std::string(text);
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return std::string(text.substr(0, length));
}

std::string join_command(const std::vector<std::string>& command) {
    std::string text;
    for (const auto& argument : command) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

// The failure of a file operation on `path`, by its errno.
[[noreturn]] void fail_file_operation(std::string_view operation, std::string_view path, int error) {
    const std::string text = fmt::format("Cannot {} '{}': {}", operation, path, std::strerror(error));
    if (error == ENOENT) throw FileNotFoundEnvironmentError(text);
    if (error == EISDIR) throw IsADirectoryEnvironmentError(text);
    throw EnvironmentFailure(text);
}

// A FIFO, socket or device has no content to read (and reading one may never end): for a reader
// there is no file there.
[[noreturn]] void fail_not_a_regular_file(std::string_view path) {
    throw FileNotFoundEnvironmentError(fmt::format("Cannot read '{}': not a regular file", path));
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Copies a file or a folder as the copy operations do: into an existing folder `destination`
// under its own name (a folder merging with what is there), else onto `destination`.
// `inner_destination` gives that destination inside an existing folder (so the caller checks it
// like any other path). Failures of the copy itself arrive as EnvironmentFailure with
// `failure_prefix` before their text.
template <class InnerDestination>
void copy_entry(const fs::path& source, const fs::path& destination, InnerDestination inner_destination,
                const std::string& failure_prefix) {
    try {
        const bool is_into_folder = is_folder(destination);
        if (!is_folder(source)) {
            log::info("Copying file {} to {}", source.string(), destination.string());
            fs::create_directories(destination.parent_path());
            copy_file_with_metadata(source, is_into_folder ? inner_destination() : destination);
            return;
        }
        log::info("Copying directory {} to {}", source.string(), destination.string());
        if (is_into_folder) {
            copy_dir(source, inner_destination(), {.dirs_exist_ok = true});
        } else {
            copy_dir(source, destination);
        }
    } catch (const EnvironmentFailure&) {
        throw;
    } catch (const std::exception& error) {
        throw EnvironmentFailure(failure_prefix + error.what());
    }
}

// The name an entry is copied under: its own, also when given with a trailing "/".
std::string entry_name(const fs::path& entry) {
    const fs::path normal = entry.lexically_normal();
    return (normal.has_filename() ? normal : normal.parent_path()).filename().string();
}

std::string user_home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    const passwd* entry = getpwuid(geteuid());
    if (entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    throw AssertionError("The home folder of the current user is unknown");
}

}  // namespace

fs::path get_local_sandbox_root() {
    return get_drovanel_folder() / LOCAL_SANDBOX_DIR;
}

fs::path get_local_environment_sandbox_directory(std::string_view environment_prefix) {
    return get_local_sandbox_root() / environment_prefix;
}

LocalEnvironment::LocalEnvironment(LocalEnvironmentID environment_id, ProjectID project_id,
                                   LocalEnvironmentConfig config, ConcurrencyGroup& concurrency_group,
                                   ProviderHealthCheck provider_health_check,
                                   SnapshotCallback snapshot_callback)
    : Environment(EnvironmentFields{
          .environment_id = environment_id.str(),
          .project_id = std::move(project_id),
          .concurrency_group = concurrency_group,
          .server_port_by_name = std::nullopt,
          .provider_health_check = std::move(provider_health_check),
          .snapshot_callback = std::move(snapshot_callback),
      }),
      sandbox_(this->environment_id()),
      config_(std::move(config)) {
    if (!sandbox_.is_absolute()) {
        throw AssertionError(fmt::format("A local sandbox path must be absolute: '{}'", sandbox_.string()));
    }
}

LocalEnvironment::~LocalEnvironment() {
    close();
}

fs::path LocalEnvironment::host(const std::string& path) const {
    return host_path_below_root(sandbox_, path);
}

fs::path LocalEnvironment::get_base_snapshot_folder() {
    const fs::path folder = get_drovanel_folder() / kLocalSnapshotDir;
    fs::create_directories(folder);
    return folder;
}

EnvironmentTypes LocalEnvironment::describe() const {
    return LocalEnvironmentDescriptor{
        .environment_id = LocalEnvironmentID(environment_id()),
        .project_id = project_id(),
        .server_port_by_name = server_port_by_name(),
        .config = config_,
    };
}

std::string LocalEnvironment::get_container_user() const {
    const char* user = std::getenv("USER");
    return user != nullptr ? std::string(user) : std::string("root");
}

std::string LocalEnvironment::get_container_user_home_directory() const {
    return user_home_directory();
}

std::string LocalEnvironment::get_repo_url() const {
    return "file://" + to_host_path(get_workspace_path());
}

void LocalEnvironment::push_into_environment_repo(WritableGitRepo& user_repo,
                                                  const std::string& src_branch_name,
                                                  const std::string& dst_branch_name) {
    user_repo.run_git(
        {"push", "--", get_repo_url(), "refs/heads/" + src_branch_name + ":refs/heads/" + dst_branch_name});
}

double LocalEnvironment::get_file_mtime(const std::string& path) const {
    struct stat status {};
    if (::stat(host(path).c_str(), &status) != 0) fail_file_operation("read the time of", path, errno);
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::string LocalEnvironment::to_host_path(const std::string& path) const {
    return host(path).string();
}

std::string LocalEnvironment::to_environment_path(const std::string& path) const {
    return environment_path_below_root(sandbox_, path);
}

EnvironmentConfigTypes LocalEnvironment::get_config() const {
    return config_;
}

log::FieldList LocalEnvironment::get_extra_logger_context() const {
    return {log::Field("sandbox_path", sandbox_path()), log::Field("provider", "LOCAL")};
}

std::shared_ptr<RunningProcess> LocalEnvironment::run_process_in_background_impl(
    const std::vector<std::string>& command, const EnvironmentProcessOptions& options) {
    return check_provider_health_on_failure(*this, [&] {
        if (options.run_with_sudo_privileges || options.run_as_root) {
            throw NotImplementedError("A local environment runs processes as the current user only");
        }
        ProcessEnv variables = current_process_env();
        for (const auto& [name, secret] : options.secrets) variables[name] = secret.unwrap();

        const std::string command_text = join_command(command);
        log::info("Launching process: {} in sandbox: {}", cut(command_text, kLaunchLogCommandLength),
                  sandbox_path());
        log::trace("Full command: {}", command_text);

        auto process = run_background<RunningProcess>(
            command, BackgroundRunOptions{
                         .is_checked = options.is_checked,
                         .timeout = options.timeout,
                         .cwd = host(options.cwd.value_or(get_workspace_path())),
                         .env = std::move(variables),
                         .shutdown_event = ShutdownEvent::from_parent(concurrency_group().shutdown_event(),
                                                                      options.shutdown_event),
                         .is_new_process_group = true,
                     });
        std::lock_guard lock(processes_mutex_);
        std::erase_if(processes_, [](const auto& kept) { return kept->is_finished(); });
        processes_.push_back(process);
        return process;
    });
}

ImageTypes LocalEnvironment::snapshot(const UserConfig& /*user_config*/) {
    return check_provider_health_on_failure(*this, [&] {
        return log_runtime("Snapshotting local image", [&] {
            const fs::path folder = get_base_snapshot_folder() / generate_id();
            copy_dir(sandbox_, folder);
            LocalImage image{.image_id = LocalImageID(), .project_id = project_id(), .image_path = folder};
            if (snapshot_callback()) snapshot_callback()(image, false);
            return ImageTypes(std::move(image));
        });
    });
}

void LocalEnvironment::persist(const UserConfig& /*user_config*/) {}

bool LocalEnvironment::is_alive() const {
    return check_provider_health_on_failure(*this, [&] { return is_folder(sandbox_); });
}

bool LocalEnvironment::exists(const std::string& path) const {
    return check_provider_health_on_failure(*this, [&] { return path_exists(host(path)); });
}

std::string LocalEnvironment::read_file(const std::string& path) const {
    return check_provider_health_on_failure(*this, [&] {
        // Opened without waiting (a FIFO's open would wait for a writer), then checked on the open
        // descriptor, so nothing can be swapped in between.
        UniqueFd file(::open(host(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (file.get() < 0) fail_file_operation("read", path, errno);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) fail_file_operation("read", path, errno);
        if (S_ISDIR(status.st_mode)) fail_file_operation("read", path, EISDIR);
        if (!S_ISREG(status.st_mode)) fail_not_a_regular_file(path);
        std::string content;
        char buffer[1 << 16];
        while (true) {
            const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail_file_operation("read", path, errno);
            if (count == 0) return content;
            content.append(buffer, static_cast<std::size_t>(count));
        }
    });
}

void LocalEnvironment::write_file(const std::string& path, std::string_view content, FileWriteMode mode) {
    return check_provider_health_on_failure(*this, [&] {
        const fs::path target = host(path);
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) fail_file_operation("write", path, error.value());
        const int flags =
            O_WRONLY | O_CREAT | O_CLOEXEC | (mode == FileWriteMode::APPEND ? O_APPEND : O_TRUNC);
        UniqueFd file(::open(target.c_str(), flags, 0644));
        if (file.get() < 0) fail_file_operation("write", path, errno);
        while (!content.empty()) {
            const ssize_t count = ::write(file.get(), content.data(), content.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail_file_operation("write", path, errno);
            content.remove_prefix(static_cast<std::size_t>(count));
        }
        if (::close(file.release()) != 0) fail_file_operation("write", path, errno);
    });
}

void LocalEnvironment::move_file(const std::string& original_path, const std::string& new_path) {
    const auto fail = [&](const std::string& reason) {
        throw FileNotFoundEnvironmentError(
            fmt::format("Failed to move file from {} to {}: {}", original_path, new_path, reason));
    };
    fs::path from;
    fs::path to;
    try {
        from = host(original_path);
        to = host(new_path);
    } catch (const EnvironmentFailure& error) {
        fail(error.what());
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) fail(std::strerror(errno));
    // Across file systems (a mount inside the sandbox): copy, then delete.
    try {
        if (is_folder(from)) {
            copy_dir(from, to);
        } else {
            copy_file_with_metadata(from, to);
        }
        fs::remove_all(from);
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

std::string LocalEnvironment::get_server_url(const std::string& name) const {
    const auto found = config_.server_port_by_name.find(name);
    if (found == config_.server_port_by_name.end()) {
        throw EnvironmentFailure(
            fmt::format("Environment {} has no server named '{}'", environment_id(), name));
    }
    return fmt::format("http://localhost:{}", found->second);
}

void LocalEnvironment::close() {
    std::lock_guard closing(closing_mutex_);
    if (is_closed_) return;
    log::info("Stopping all processes for LocalEnvironment");
    std::vector<std::shared_ptr<RunningProcess>> processes;
    {
        std::lock_guard lock(processes_mutex_);
        processes.swap(processes_);
    }
    for (const auto& process : processes) {
        try {
            if (!process->is_finished()) process->shutdown_event()->set();
        } catch (const std::exception& error) {
            log::warning("Failed to terminate process: {}", error.what());
        }
    }
    for (const auto& process : processes) {
        try {
            process->wait();
        } catch (const std::exception& error) {
            log::warning("Failed to wait for process: {}", error.what());
        }
    }
    is_closed_ = true;
}

void LocalEnvironment::destroy(bool /*is_killing*/) {
    close();
    std::lock_guard closing(closing_mutex_);
    remove_local_environment(sandbox_);
}

void LocalEnvironment::copy_from_local(const fs::path& local_path, const std::string& env_path,
                                       bool recursive) {
    return check_provider_health_on_failure(*this, [&] {
        if (!path_exists(local_path)) {
            throw FileNotFoundEnvironmentError(
                fmt::format("Local path {} does not exist", local_path.string()));
        }
        if (is_folder(local_path) && !recursive) {
            throw IsADirectoryEnvironmentError(
                fmt::format("{} is a directory but recursive=False", local_path.string()));
        }
        copy_entry(
            local_path, host(env_path), [&] { return host(env_path + "/" + entry_name(local_path)); },
            fmt::format("Failed to copy {} to sandbox: ", local_path.string()));
    });
}

void LocalEnvironment::copy_to_local(const std::string& env_path, const fs::path& local_path,
                                     bool recursive) {
    return check_provider_health_on_failure(*this, [&] {
        const fs::path source = host(env_path);
        if (!path_exists(source)) {
            throw FileNotFoundEnvironmentError(fmt::format("Path {} does not exist in sandbox", env_path));
        }
        if (is_folder(source) && !recursive) {
            throw IsADirectoryEnvironmentError(
                fmt::format("{} is a directory but recursive=False", env_path));
        }
        copy_entry(
            source, local_path, [&] { return local_path / entry_name(source); },
            fmt::format("Failed to copy {} from sandbox: ", env_path));
    });
}

LocalImage build_local_image(const fs::path& code_directory, const ProjectID& project_id) {
    if (!path_exists(code_directory)) {
        throw AssertionError(fmt::format("Code directory {} does not exist", code_directory.string()));
    }
    LocalImage image{.image_id = LocalImageID(), .project_id = project_id, .image_path = {}};
    image.image_path = get_drovanel_folder() / LOCAL_IMAGE_DIR / std::string(image.image_id.suffix());
    fs::create_directories(image.image_path);
    log::info("Copying {} to {}", code_directory.string(), image.image_path.string());
    if (is_folder(code_directory)) {
        copy_dir(code_directory, image.image_path, {.dirs_exist_ok = true});
    } else {
        copy_file_with_metadata(code_directory, image.image_path / code_directory.filename());
    }
    return image;
}

std::unique_ptr<LocalEnvironment> build_local_environment(const LocalImage& local_image,
                                                          const LocalEnvironmentConfig& config,
                                                          ConcurrencyGroup& concurrency_group,
                                                          std::string_view environment_prefix,
                                                          ProviderHealthCheck provider_health_check) {
    if (local_image.image_path.empty()) throw ValueError("No source path provided for local image record.");
    const fs::path sandbox =
        fs::absolute(get_local_environment_sandbox_directory(environment_prefix) / generate_id())
            .lexically_normal();
    fs::create_directories(sandbox);
    auto environment =
        std::make_unique<LocalEnvironment>(LocalEnvironmentID(sandbox.string()), local_image.project_id,
                                           config, concurrency_group, std::move(provider_health_check));

    const fs::path& source = local_image.image_path;
    if (!path_exists(source))
        throw AssertionError(fmt::format("Source path {} does not exist", source.string()));
    // A snapshot holds a whole sandbox (workspace, state, artifacts) and becomes the whole sandbox
    // again; any other image is the workspace.
    const bool is_snapshot = fs::absolute(source).lexically_normal().parent_path() ==
                             fs::absolute(get_drovanel_folder() / kLocalSnapshotDir).lexically_normal();
    const fs::path workspace =
        is_snapshot ? sandbox : fs::path(environment->to_host_path(environment->get_workspace_path()));
    log::info("Copying {} to {}", source.string(), workspace.string());
    if (is_folder(source)) {
        copy_dir(source, workspace, {.dirs_exist_ok = true});
    } else {
        fs::create_directories(workspace.parent_path());
        copy_file_with_metadata(source, workspace);
    }
    fs::create_directories(environment->to_host_path(environment->get_state_path()));
    fs::create_directories(environment->to_host_path(environment->get_artifacts_path()));
    return environment;
}

void cleanup_outdated_local_sandboxes(std::string_view environment_prefix) {
    const fs::path directory = get_local_environment_sandbox_directory(environment_prefix);
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_directory(error) || it->path().filename().string().starts_with(".")) continue;
        log::info("Cleaning up outdated local sandbox: {}", it->path().string());
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

void remove_local_environment(const fs::path& sandbox_path) {
    log::info("Deleting sandbox path {}", sandbox_path.string());
    std::error_code error;
    const fs::path root = fs::weakly_canonical(fs::absolute(get_local_sandbox_root()), error);
    if (error || root.native().size() <= 3) {
        throw AssertionError(fmt::format("The local sandboxes root '{}' is not a safe place to delete in",
                                         get_local_sandbox_root().string()));
    }
    const fs::path path = fs::weakly_canonical(fs::absolute(sandbox_path), error);
    const fs::path relative = error ? fs::path() : path.lexically_relative(root);
    // Strictly below the root: the root itself holds every other sandbox.
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        throw Error(fmt::format("Refusing to delete sandbox path {} outside of {}", sandbox_path.string(),
                                root.string()));
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void stop_local_environment(const fs::path& /*sandbox_path*/) {}

namespace {

template <class Operation>
void for_each_sandbox(std::string_view environment_prefix, Operation operation) {
    const fs::path directory = get_local_environment_sandbox_directory(environment_prefix);
    std::error_code error;
    std::vector<fs::path> sandboxes;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error)) sandboxes.push_back(it->path());
    }
    for (const auto& sandbox : sandboxes) operation(sandbox);
}

}  // namespace

void destroy_outdated_local_environments(std::string_view environment_prefix) {
    for_each_sandbox(environment_prefix, remove_local_environment);
}

void stop_outdated_local_environments(std::string_view environment_prefix) {
    for_each_sandbox(environment_prefix, stop_local_environment);
}

}  // namespace drovanel
