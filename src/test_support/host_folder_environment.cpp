#include "test_support/host_folder_environment.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/utils/unique_fd.hpp"
#include "interfaces/environments/environment_paths.hpp"
#include "services/git_repo/git_repos.hpp"

extern char** environ;

namespace drovanel::test {

namespace {

std::string current_user_name() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name) : std::string("user");
}

// The failure of a file operation on `path`, by its errno.
[[noreturn]] void fail_file_operation(std::string_view operation, std::string_view path, int error) {
    const std::string text = fmt::format("Cannot {} '{}': {}", operation, path, std::strerror(error));
    if (error == ENOENT) throw FileNotFoundEnvironmentError(text);
    if (error == EISDIR) throw IsADirectoryEnvironmentError(text);
    throw EnvironmentFailure(text);
}

// Checks a copy's source: it must exist, and be a file unless the copy is recursive.
void check_copy_source(const std::filesystem::path& source, std::string_view shown, bool recursive) {
    std::error_code error;
    const auto status = std::filesystem::status(source, error);
    if (!std::filesystem::exists(status)) {
        throw FileNotFoundEnvironmentError(fmt::format("Cannot copy '{}': no such file or folder", shown));
    }
    if (std::filesystem::is_directory(status) && !recursive) {
        throw IsADirectoryEnvironmentError(
            fmt::format("Cannot copy '{}': it is a folder and the copy is not recursive", shown));
    }
}

void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
               std::string_view shown) {
    std::error_code error;
    std::filesystem::copy(source, target,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::copy_symlinks,
                          error);
    if (error) throw EnvironmentFailure(fmt::format("Cannot copy '{}': {}", shown, error.message()));
}

}  // namespace

HostFolderEnvironment::HostFolderEnvironment(std::filesystem::path root, ConcurrencyGroup& concurrency_group,
                                             HostFolderEnvironmentOptions options)
    : Environment(EnvironmentFields{
          .environment_id = std::filesystem::absolute(root).lexically_normal().string(),
          .project_id = std::move(options.project_id),
          .concurrency_group = concurrency_group,
          .server_port_by_name = std::move(options.server_port_by_name),
          .provider_health_check = std::move(options.provider_health_check),
          .snapshot_callback = std::move(options.snapshot_callback),
      }),
      root_(environment_id()),
      user_(current_user_name()),
      snapshot_directory_(std::move(options.snapshot_directory)) {
    std::filesystem::create_directories(host(get_container_user_home_directory()));
}

HostFolderEnvironment::~HostFolderEnvironment() {
    close();
}

std::filesystem::path HostFolderEnvironment::host(const std::string& path) const {
    return host_path_below_root(root_, path);
}

EnvironmentTypes HostFolderEnvironment::describe() const {
    return LocalEnvironmentDescriptor{
        .environment_id = LocalEnvironmentID(environment_id()),
        .project_id = project_id(),
        .server_port_by_name = server_port_by_name(),
        .config = LocalEnvironmentConfig{},
    };
}

std::string HostFolderEnvironment::get_container_user() const {
    return user_;
}

std::string HostFolderEnvironment::get_container_user_home_directory() const {
    return user_ == "root" ? "/root" : "/home/" + user_;
}

double HostFolderEnvironment::get_file_mtime(const std::string& path) const {
    struct stat status {};
    if (::stat(host(path).c_str(), &status) != 0) fail_file_operation("read the time of", path, errno);
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::string HostFolderEnvironment::get_repo_url() const {
    return "file://" + to_host_path(get_workspace_path());
}

void HostFolderEnvironment::push_into_environment_repo(WritableGitRepo& user_repo,
                                                       const std::string& src_branch_name,
                                                       const std::string& dst_branch_name) {
    user_repo.run_git(
        {"push", get_repo_url(), "refs/heads/" + src_branch_name + ":refs/heads/" + dst_branch_name});
}

std::string HostFolderEnvironment::to_host_path(const std::string& path) const {
    return host(path).string();
}

std::string HostFolderEnvironment::to_environment_path(const std::string& path) const {
    return environment_path_below_root(root_, path);
}

EnvironmentConfigTypes HostFolderEnvironment::get_config() const {
    return LocalEnvironmentConfig{};
}

log::FieldList HostFolderEnvironment::get_extra_logger_context() const {
    return {log::Field("environment_id", environment_id())};
}

std::shared_ptr<RunningProcess> HostFolderEnvironment::run_process_in_background_impl(
    const std::vector<std::string>& command, const EnvironmentProcessOptions& options) {
    ProcessEnvironment variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    variables["HOME"] = to_host_path(get_container_user_home_directory());
    for (const auto& [name, secret] : options.secrets) variables[name] = secret.unwrap();

    std::lock_guard lock(mutex_);
    if (is_closed_) throw EnvironmentFailure(fmt::format("Environment {} is closed", environment_id()));
    auto process = run_background<RunningProcess>(
        command, BackgroundRunOptions{
                     .is_checked = options.is_checked,
                     .timeout = options.timeout,
                     .cwd = host(options.cwd.value_or("/")),
                     .env = std::move(variables),
                     .shutdown_event = ShutdownEvent::from_parent(concurrency_group().shutdown_event(),
                                                                  options.shutdown_event),
                 });
    std::erase_if(processes_, [](const auto& kept) { return kept->is_finished(); });
    processes_.push_back(process);
    return process;
}

ImageTypes HostFolderEnvironment::snapshot(const UserConfig& /*user_config*/) {
    if (!snapshot_directory_)
        throw NotImplementedError("This host-folder environment was given no snapshot folder");
    LocalImage image{.image_id = LocalImageID(), .project_id = project_id(), .image_path = {}};
    image.image_path = *snapshot_directory_ / image.image_id.str();
    copy_tree(root_, image.image_path, "/");
    if (snapshot_callback()) snapshot_callback()(image, true);
    return image;
}

void HostFolderEnvironment::persist(const UserConfig& /*user_config*/) {}

bool HostFolderEnvironment::is_alive() const {
    std::lock_guard lock(mutex_);
    std::error_code error;
    return !is_closed_ && std::filesystem::is_directory(root_, error);
}

bool HostFolderEnvironment::exists(const std::string& path) const {
    std::error_code error;
    return std::filesystem::exists(host(path), error);
}

std::string HostFolderEnvironment::read_file(const std::string& path) const {
    UniqueFd file(::open(host(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) fail_file_operation("read", path, errno);
    std::string content;
    char buffer[1 << 16];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail_file_operation("read", path, errno);
        if (count == 0) return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

void HostFolderEnvironment::write_file(const std::string& path, std::string_view content,
                                       FileWriteMode mode) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == FileWriteMode::APPEND ? O_APPEND : O_TRUNC);
    UniqueFd file(::open(host(path).c_str(), flags, 0644));
    if (file.get() < 0) fail_file_operation("write", path, errno);
    while (!content.empty()) {
        const ssize_t count = ::write(file.get(), content.data(), content.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail_file_operation("write", path, errno);
        content.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::close(file.release()) != 0) fail_file_operation("write", path, errno);
}

void HostFolderEnvironment::move_file(const std::string& original_path, const std::string& new_path) {
    if (::rename(host(original_path).c_str(), host(new_path).c_str()) != 0) {
        fail_file_operation(fmt::format("move '{}' to", original_path), new_path, errno);
    }
}

std::string HostFolderEnvironment::get_server_url(const std::string& name) const {
    const auto& ports = server_port_by_name();
    if (!ports || !ports->contains(name)) {
        throw EnvironmentFailure(
            fmt::format("Environment {} has no server named '{}'", environment_id(), name));
    }
    return fmt::format("http://127.0.0.1:{}", ports->at(name));
}

void HostFolderEnvironment::close() {
    std::vector<std::shared_ptr<RunningProcess>> processes;
    {
        std::lock_guard lock(mutex_);
        if (is_closed_) return;
        is_closed_ = true;
        processes.swap(processes_);
    }
    for (const auto& process : processes) {
        try {
            if (!process->is_finished()) process->terminate();
        } catch (const std::exception& error) {
            log::warning("Failed to terminate process: {}", error.what());
        }
    }
}

void HostFolderEnvironment::destroy(bool /*is_killing*/) {
    close();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void HostFolderEnvironment::copy_from_local(const std::filesystem::path& local_path,
                                            const std::string& env_path, bool recursive) {
    check_copy_source(local_path, local_path.native(), recursive);
    copy_tree(local_path, host(env_path), local_path.native());
}

void HostFolderEnvironment::copy_to_local(const std::string& env_path,
                                          const std::filesystem::path& local_path, bool recursive) {
    const std::filesystem::path source = host(env_path);
    check_copy_source(source, env_path, recursive);
    copy_tree(source, local_path, env_path);
}

}  // namespace drovanel::test
