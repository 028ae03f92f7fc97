#include "providers/docker/docker_environment.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "core/utils/text.hpp"
#include "core/utils/unique_fd.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/docker/docker_output.hpp"
#include "providers/docker/docker_process.hpp"
#include "services/git_repo/git_repos.hpp"

namespace drovanel {

namespace fs = std::filesystem;

namespace {

constexpr Seconds kCloseKillTimeout{8.0};
// A read waits no longer than this for the container, and a copy out of it no longer than this
// plus a second for each kCopyBytesPerSecond bytes.
constexpr Seconds kFileReadTimeout{120.0};
constexpr std::int64_t kCopyBytesPerSecond = 8 << 20;
// Files up to this size come back through docker exec as base64 (one command, held a few times
// over while decoded); larger ones are copied out of the container into a file and held once.
constexpr std::int64_t kMaxInlineReadBytes = 4 << 20;
// Only a regular file is read: a FIFO would block the reader for good. Exit codes 2 (missing),
// 21 (a folder) and 22 (no regular file) say why not, with the reason on standard error. A small
// file's answer is "inline" and its base64 text; a large one's is "copy", its size and the
// command's working folder (which docker cp does not apply).
constexpr std::string_view kReadRegularFileScript =
    "if [ -d \"$1\" ]; then echo \"$1: Is a directory\" >&2; exit 21; fi; "
    "if [ ! -e \"$1\" ]; then echo \"$1: No such file or directory\" >&2; exit 2; fi; "
    "if [ ! -f \"$1\" ]; then echo \"$1: not a regular file\" >&2; exit 22; fi; "
    "size=$(stat -L -c %s -- \"$1\") || exit 1; "
    "if [ \"$size\" -gt \"$2\" ]; then printf 'copy\\n%s\\n%s\\n' \"$size\" \"$(pwd)\"; exit 0; fi; "
    "echo inline; exec base64 -- \"$1\"";
constexpr std::string_view kRestorePackMtimesScript =
    "if [ -f /telvo_addons/restore_pack_mtimes.sh ]; then /telvo_addons/restore_pack_mtimes.sh; fi";

// "returncode=<code>" and the two outputs, as every failed docker command reports them.
std::string failure_details(const FinishedProcess& finished) {
    return fmt::format("returncode={}\nstderr={}\nstdout={}", finished.returncode.value_or(-1),
                       finished.stderr, finished.stdout);
}

// The parent folder as the container's shell sees it: "." for a bare name.
std::string parent_folder(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// The docker client's environment: ours, plus the secrets, which `-e NAME` hands into the container
// by name so that no value stands on a command line.
ProcessEnv client_process_env(const std::map<std::string, Secret>& secrets) {
    ProcessEnv variables = current_process_env();
    for (const auto& [name, secret] : secrets) variables[name] = secret.unwrap();
    return variables;
}

// The links of a tree copied out of a container whose target lies outside the tree: absolute ones
// (on this machine they name its own files) and relative ones that resolve, through the tree's own
// links, to a place outside it or to nothing resolvable. Each as "<path in the tree> -> <target>".
std::vector<std::string> links_leading_outside(const fs::path& root) {
    std::vector<std::string> outside;
    const fs::path canonical_root = fs::canonical(root);
    const auto check = [&](const fs::path& link) {
        const fs::path target = fs::read_symlink(link);
        std::error_code error;
        // From the link's folder: a dangling link's own path would not be resolved.
        const fs::path resolved =
            target.is_absolute() ? target : fs::weakly_canonical(link.parent_path() / target, error);
        const fs::path inner = resolved.lexically_relative(canonical_root);
        if (target.is_absolute() || error || inner.empty() || *inner.begin() == "..") {
            outside.push_back(fmt::format("{} -> {}", link.lexically_relative(root.parent_path()).string(),
                                          target.string()));
        }
    };
    if (!fs::is_directory(fs::symlink_status(root))) {
        if (fs::is_symlink(fs::symlink_status(root))) check(root);
        return outside;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink()) check(entry.path());
    }
    return outside;
}

// Moves a staged copy onto `to` as docker cp lays one down: a folder merges into an existing
// folder, anything else replaces what is not a folder. A folder and a file never replace each
// other: `fail` is called with the reason.
void lay_down_copy(const fs::path& from, const fs::path& to,
                   const std::function<void(const std::string&)>& fail) {
    const fs::file_status to_status = fs::symlink_status(to);
    if (!fs::exists(to_status)) {
        fs::rename(from, to);
        return;
    }
    const bool is_from_folder = fs::is_directory(fs::symlink_status(from));
    const bool is_to_folder = fs::is_directory(to_status);
    if (is_from_folder && is_to_folder) {
        for (const auto& entry : fs::directory_iterator(from))
            lay_down_copy(entry.path(), to / entry.path().filename(), fail);
        return;
    }
    if (is_from_folder || is_to_folder) {
        fail(fmt::format("cannot copy a {} onto the {} {}", is_from_folder ? "folder" : "file",
                         is_to_folder ? "folder" : "file", to.string()));
    }
    fs::rename(from, to);
}

// Only this process will store the messages naming the snapshots it tags.
struct TaggedSnapshots {
    std::mutex mutex;
    std::unordered_set<std::string> references;
};

TaggedSnapshots& tagged_snapshots() {
    static TaggedSnapshots tagged;
    return tagged;
}

}  // namespace

std::unordered_set<std::string> snapshot_references_tagged_by_this_process() {
    auto& tagged = tagged_snapshots();
    const std::lock_guard lock(tagged.mutex);
    return tagged.references;
}

std::string get_docker_host() {
    const char* value = ::getenv("DOCKER_HOST");
    return parse_docker_host(value == nullptr ? "" : value);
}

DockerEnvironment::DockerEnvironment(DockerEnvironmentFields fields, ConcurrencyGroup& concurrency_group)
    : Environment(EnvironmentFields{
          .environment_id = fields.container_id.str(),
          .project_id = fields.project_id,
          .concurrency_group = concurrency_group,
          .server_port_by_name = fields.server_port_by_name,
          .provider_health_check = std::move(fields.provider_health_check),
          .snapshot_callback = std::move(fields.snapshot_callback),
      }),
      container_id_(std::move(fields.container_id)),
      config_(std::move(fields.config)),
      environment_prefix_(std::move(fields.environment_prefix)),
      container_user_(std::move(fields.container_user)),
      container_user_home_(std::move(fields.container_user_home)),
      has_pack_mtime_restore_(fields.has_pack_mtime_restore) {}

DockerEnvironment::~DockerEnvironment() = default;

EnvironmentTypes DockerEnvironment::describe() const {
    return DockerEnvironmentDescriptor{
        .environment_id = container_id_,
        .project_id = project_id(),
        .server_port_by_name = server_port_by_name().value_or(ServerPortByName{}),
        .config = config_,
        .environment_prefix = environment_prefix_,
        .container_user = container_user_,
        .container_user_home = container_user_home_,
    };
}

std::string DockerEnvironment::get_container_user() const {
    return container_user_;
}

std::string DockerEnvironment::get_container_user_home_directory() const {
    return container_user_home_;
}

int DockerEnvironment::host_port(const std::string& server_name) const {
    const auto& ports = server_port_by_name();
    if (!ports || !ports->contains(server_name)) {
        throw AssertionError(
            fmt::format("Docker container {} publishes no port for {}", container_id_, server_name));
    }
    return ports->at(server_name);
}

std::string DockerEnvironment::get_repo_url() const {
    return fmt::format("ssh://{}@{}:{}{}", container_user_, host_for_port_suffix(get_docker_host()),
                       host_port("sshd"), get_workspace_path());
}

void DockerEnvironment::push_into_environment_repo(WritableGitRepo& user_repo,
                                                   const std::string& src_branch_name,
                                                   const std::string& dst_branch_name) {
    const auto held = snapshot_guard_.shared_lock();
    user_repo.push_ref_to_remote(get_repo_url(), "refs/heads/" + src_branch_name,
                                 "refs/heads/" + dst_branch_name, true);
}

std::string DockerEnvironment::get_repo_url_for_mutagen() const {
    return fmt::format("{}@{}:{}:{}", container_user_, host_for_port_suffix(get_docker_host()),
                       host_port("sshd"), get_workspace_path());
}

FinishedProcess DockerEnvironment::docker(std::vector<std::string> arguments, std::optional<Seconds> timeout,
                                          bool is_checked) const {
    if (!arguments.empty() && arguments.front() == "exec")
        exec_count_.fetch_add(1, std::memory_order_relaxed);
    arguments.insert(arguments.begin(), "docker");
    return concurrency_group().run_process_to_completion(std::move(arguments),
                                                         {.is_checked = is_checked, .timeout = timeout});
}

FinishedProcess DockerEnvironment::docker_exec(const std::string& user, std::vector<std::string> command,
                                               bool is_checked) const {
    command.insert(command.begin(), {"exec", "--user", user, container_id_.str()});
    return docker(std::move(command), std::nullopt, is_checked);
}

double DockerEnvironment::get_file_mtime(const std::string& path) const {
    const auto held = snapshot_guard_.shared_lock();
    FinishedProcess stat;
    try {
        stat = docker_exec("root", {"stat", "-c", "%Y", "--", path});
    } catch (const ProcessError& error) {
        if (lower_case(error.stderr()).find("no such file or directory") != std::string::npos) {
            throw FileNotFoundEnvironmentError(
                fmt::format("Failed to get mtime for file {}: {}", path, error.stderr()));
        }
        throw;
    }
    const std::string_view text = strip_blanks(stat.stdout);
    double seconds = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
        throw AssertionError(fmt::format("stat gave no modification time for {}: {}", path, stat.stdout));
    }
    return seconds;
}

EnvironmentConfigTypes DockerEnvironment::get_config() const {
    return config_;
}

log::FieldList DockerEnvironment::get_extra_logger_context() const {
    return {{"container_id", container_id_.str()}, {"provider", "DOCKER"}};
}

std::shared_ptr<RunningProcess> DockerEnvironment::run_process_in_background_impl(
    const std::vector<std::string>& command, const EnvironmentProcessOptions& options) {
    return check_provider_health_on_failure(*this, [&]() -> std::shared_ptr<RunningProcess> {
        const bool is_root = options.run_with_sudo_privileges || options.run_as_root;
        std::vector<std::string> arguments{"docker", "exec", "-u", is_root ? "root" : container_user_};
        exec_count_.fetch_add(1, std::memory_order_relaxed);
        if (options.is_interactive) arguments.emplace_back("-i");
        for (const auto& [name, secret] : options.secrets) {
            // "-e NAME=VALUE" would put the value on the command line.
            if (name.empty() || name.find('=') != std::string::npos) {
                throw ValueError(fmt::format("Invalid secret name: {}", quoted_literal(name)));
            }
            arguments.insert(arguments.end(), {"-e", name});
        }
        const bool has_cwd = options.cwd.has_value() && !options.cwd->empty();
        arguments.insert(arguments.end(), {"-w", has_cwd ? *options.cwd : get_workspace_path()});
        arguments.push_back(container_id_.str());
        if (options.run_with_sudo_privileges) {
            arguments.insert(arguments.end(),
                             {"setpriv", fmt::format("--reuid={}", ::getuid()),
                              fmt::format("--regid={}", ::getgid()), "--groups", "drovaneladmin"});
        }
        const std::string tag = generate_id();
        const auto wrapped = wrap_with_process_tag(command, tag);
        arguments.insert(arguments.end(), wrapped.begin(), wrapped.end());

        // Held until the tag line arrives, not for the command's life.
        const auto held = snapshot_guard_.shared_lock();
        auto process = run_background<DockerRunningProcess>(
            arguments,
            BackgroundRunOptions{
                .is_checked = options.is_checked,
                .timeout = options.timeout,
                .env = client_process_env(options.secrets),
                .shutdown_event =
                    ShutdownEvent::from_parent(concurrency_group().shutdown_event(), options.shutdown_event),
            },
            tag, container_id_.str(), concurrency_group());
        process->wait_until_started();
        std::lock_guard lock(processes_mutex_);
        std::erase_if(processes_, [](const auto& kept) { return kept.expired(); });
        processes_.push_back(process);
        return process;
    });
}

ImageTypes DockerEnvironment::snapshot(const UserConfig& user_config) {
    return check_provider_health_on_failure(*this, [&] {
        return log_runtime("Snapshotting docker image", [&] { return snapshot_unguarded(user_config); });
    });
}

ImageTypes DockerEnvironment::snapshot_unguarded(const UserConfig& user_config) {
    const std::string tag = fmt::format("{}{}-snapshot:{}", environment_prefix_, project_id(), generate_id());
    log::info("Snapshotting Docker container {} into tag {}", container_id_, tag);
    {
        auto& tagged = tagged_snapshots();
        const std::lock_guard lock(tagged.mutex);
        tagged.references.insert(tag);
    }
    const auto raise_failure = [&](const FinishedProcess& failed) {
        throw EnvironmentFailure(fmt::format("Failed to snapshot Docker container {} to image {}: {}",
                                             container_id_, tag, failure_details(failed)));
    };
    // An image without the script (the set-up looked) is spared a docker exec per snapshot.
    if (has_pack_mtime_restore_) {
        const auto held = snapshot_guard_.shared_lock();
        const auto restored =
            docker_exec(container_user_, {"bash", "-c", std::string(kRestorePackMtimesScript)}, false);
        if (restored.returncode != 0) raise_failure(restored);
    }
    FinishedProcess commit;
    {
        // Nothing starts, moves or copies while Docker commits.
        const auto held = snapshot_guard_.exclusive_lock();
        commit = docker({"commit", container_id_.str(), tag}, std::nullopt, false);
    }
    if (commit.returncode != 0) raise_failure(commit);

    const std::string image_id(strip_blanks(commit.stdout));
    LocalDockerImage image{.image_id = DockerImageID(image_id), .project_id = project_id()};
    if (snapshot_callback()) snapshot_callback()(image, false);
    std::int64_t size = 0;
    try {
        size = get_unique_snapshot_size_bytes(concurrency_group(), image_id);
    } catch (const ProviderError&) {
        throw EnvironmentFailure("Unable to find snapshot size", std::current_exception());
    }
    // Kept all the same: the environment is recreated from it, which sheds the large layer.
    if (size > user_config.max_snapshot_size_bytes) throw EnvironmentRestartRequired(image);
    return image;
}

void DockerEnvironment::persist(const UserConfig& /*user_config*/) {}

bool DockerEnvironment::is_alive() const {
    return check_provider_health_on_failure(*this, [&] {
        const auto held = snapshot_guard_.shared_lock();
        const auto inspect =
            docker({"inspect", "-f", "{{.State.Running}}", container_id_.str()}, std::nullopt, false);
        return inspect.returncode == 0 && strip_blanks(inspect.stdout) == "true";
    });
}

bool DockerEnvironment::exists(const std::string& path) const {
    return check_provider_health_on_failure(*this, [&] { return exists_unguarded(path); });
}

bool DockerEnvironment::exists_unguarded(const std::string& path) const {
    const auto held = snapshot_guard_.shared_lock();
    FinishedProcess test;
    try {
        test = docker_exec("root", {"test", "-e", path}, false);
    } catch (const ProcessError&) {
        throw EnvironmentFailure("Failed to check if path exists because docker exec failed",
                                 std::current_exception());
    }
    if (test.returncode == 0) return true;
    // `test` answers "no" silently; anything else is docker failing (a gone or stopped container).
    if (test.returncode == 1 && test.stderr.empty()) return false;
    throw EnvironmentFailure(
        fmt::format("Failed to check if path exists because docker exec failed: {}", failure_details(test)));
}

std::string DockerEnvironment::read_file(const std::string& path) const {
    return check_provider_health_on_failure(*this, [&] {
        const auto held = snapshot_guard_.shared_lock();
        const FinishedProcess answer =
            docker({"exec", "--user", "root", container_id_.str(), "sh", "-c",
                    std::string(kReadRegularFileScript), "sh", path, std::to_string(kMaxInlineReadBytes)},
                   kFileReadTimeout, false);
        if (answer.is_timed_out) {
            throw EnvironmentFailure(
                fmt::format("Failed to read file {}: no answer from the container in {} s", path,
                            kFileReadTimeout.count()));
        }
        if (answer.returncode == 21) {
            throw IsADirectoryEnvironmentError(
                fmt::format("Failed to read file {}: {}", path, answer.stderr));
        }
        if (answer.returncode != 0) {
            throw FileNotFoundEnvironmentError(
                fmt::format("Failed to read file {}: {}", path, answer.stderr));
        }
        const std::string_view text = answer.stdout;
        const std::size_t first_end = text.find('\n');
        const std::string_view kind = text.substr(0, first_end);
        if (kind == "inline") {
            // The runner reads output as text; base64 carries every byte through unchanged.
            auto bytes = decode_base64(text.substr(first_end + 1));
            if (!bytes) throw AssertionError(fmt::format("base64 gave no base64 text for {}", path));
            return std::move(*bytes);
        }
        // "copy", the size, the working folder, each on its line.
        const std::size_t size_end = text.find('\n', first_end + 1);
        std::int64_t size = 0;
        const bool is_copy = kind == "copy" && size_end != std::string_view::npos && text.ends_with('\n') &&
                             std::from_chars(text.data() + first_end + 1, text.data() + size_end, size).ptr ==
                                 text.data() + size_end;
        if (!is_copy) throw AssertionError(fmt::format("Unexpected answer to reading {}: {}", path, text));
        const std::string_view working_folder = text.substr(size_end + 1, text.size() - size_end - 2);
        const std::string absolute =
            path.starts_with('/') ? path : fmt::format("{}/{}", working_folder, path);
        return copy_out_file(absolute, path, size);
    });
}

std::string DockerEnvironment::copy_out_file(const std::string& absolute_path, const std::string& path,
                                             std::int64_t size) const {
    const TemporaryFolder staging(fs::temp_directory_path());
    const fs::path copy = staging.path() / "content";
    // -L: a link is read as the file it leads to inside the container, as the check above saw it.
    const Seconds timeout = kFileReadTimeout + Seconds(static_cast<double>(size / kCopyBytesPerSecond));
    const FinishedProcess copied =
        docker({"cp", "-L", container_id_.str() + ":" + absolute_path, copy.string()}, timeout, false);
    if (copied.is_timed_out) {
        throw EnvironmentFailure(
            fmt::format("Failed to read file {}: its copy took longer than {} s", path, timeout.count()));
    }
    if (copied.returncode != 0) {
        throw FileNotFoundEnvironmentError(
            fmt::format("Failed to read file {}: {}", path, failure_details(copied)));
    }
    // What arrived must still be a regular file: the path may have changed since the check.
    UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw FileNotFoundEnvironmentError(
            fmt::format("Failed to read file {}: it is no regular file any more", path));
    }
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t count = ::read(file.get(), content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            throw EnvironmentFailure(
                fmt::format("Failed to read the copy of {}: {}", path, std::strerror(errno)));
        }
        if (count == 0) break;
        done += static_cast<std::size_t>(count);
    }
    content.resize(done);
    return content;
}

void DockerEnvironment::write_file(const std::string& path, std::string_view content, FileWriteMode mode) {
    check_provider_health_on_failure(*this, [&] { write_file_unguarded(path, content, mode, false); });
}

void DockerEnvironment::write_file_unguarded(const std::string& path, std::string_view content,
                                             FileWriteMode mode, bool run_as_root,
                                             const std::string* rename_to) {
    const std::string parent = parent_folder(path);
    std::string script = fmt::format("mkdir -p -- {} && cat {} {}", shell_quote(parent == "." ? "/" : parent),
                                     mode == FileWriteMode::APPEND ? ">>" : ">", shell_quote(path));
    if (rename_to != nullptr)
        script += fmt::format(" && mv -f -- {} {}", shell_quote(path), shell_quote(*rename_to));
    // The content reaches docker's standard input from a file only we can read.
    const TemporaryFolder staging;
    const fs::path content_file = staging.path() / "content";
    {
        std::ofstream out(content_file, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush()) throw EnvironmentFailure(fmt::format("Failed to stage the content of {}", path));
    }
    const auto held = snapshot_guard_.shared_lock();
    exec_count_.fetch_add(1, std::memory_order_relaxed);
    const FinishedProcess written = run_local_command_modern_version(
        {"docker", "exec", "-i", "--user", run_as_root ? "root" : container_user_, container_id_.str(), "sh",
         "-c", script},
        {.is_checked = false, .stdin_path = content_file});
    if (written.returncode != 0) {
        throw EnvironmentFailure(
            fmt::format("Failed to write file {} in container: {}", path, failure_details(written)));
    }
}

void DockerEnvironment::move_file(const std::string& original_path, const std::string& new_path) {
    const auto held = snapshot_guard_.shared_lock();
    try {
        docker_exec(container_user_, {"bash", "-c",
                                      fmt::format("install -D -- {0} {1} && rm -- {0}",
                                                  shell_quote(original_path), shell_quote(new_path))});
    } catch (const ProcessError& error) {
        throw FileNotFoundEnvironmentError(
            fmt::format("Failed to move file from {} to {}: {}", original_path, new_path, error.stderr()));
    }
}

void DockerEnvironment::write_atomically(const std::string& env_path, std::string_view temporary_suffix,
                                         std::string_view content) {
    // `move_file` copies onto the target, which a reader could see half-written; a rename within
    // the target's folder cannot be. Written and renamed in one exec: agents write state files on
    // every turn.
    const std::string temporary_path = env_path + std::string(temporary_suffix);
    check_provider_health_on_failure(*this, [&] {
        write_file_unguarded(temporary_path, content, FileWriteMode::REPLACE, false, &env_path);
    });
}

std::string DockerEnvironment::get_server_url(const std::string& name) const {
    return fmt::format("http://{}:{}", host_for_port_suffix(get_docker_host()), host_port(name));
}

void DockerEnvironment::close() {
    log::info("DockerEnvironment.close(), {}", container_id_);
    std::vector<std::string> pids;
    {
        std::lock_guard lock(processes_mutex_);
        for (const auto& kept : processes_) {
            const auto process = kept.lock();
            if (!process || process->is_finished()) continue;
            if (const auto pid = process->inner_pid()) pids.push_back(std::to_string(*pid));
        }
    }
    if (!pids.empty()) {
        std::vector<std::string> kill{"exec", "--user", "root", container_id_.str(), "kill", "-TERM"};
        kill.insert(kill.end(), pids.begin(), pids.end());
        docker(std::move(kill), kCloseKillTimeout, false);
    }
    try {
        stop_docker_container(container_id_.str(), concurrency_group());
    } catch (const ProviderIsDownError&) {  // NOLINT(bugprone-empty-catch): nothing left to stop
    }
}

void DockerEnvironment::destroy(bool is_killing) {
    log::info("Destroying Docker container {} (is_killing={})", container_id_, is_killing);
    if (is_killing) {
        try {
            stop_docker_container(container_id_.str(), concurrency_group(), true);
        } catch (const ProviderIsDownError&) {  // NOLINT(bugprone-empty-catch): the removal says more
        }
    }
    remove_docker_container(container_id_.str(), concurrency_group());
}

void DockerEnvironment::copy_from_local(const fs::path& local_path, const std::string& env_path,
                                        bool recursive) {
    check_provider_health_on_failure(*this, [&] {
        if (!fs::exists(local_path)) {
            throw FileNotFoundEnvironmentError(
                fmt::format("Local path {} does not exist", local_path.string()));
        }
        if (fs::is_directory(local_path) && !recursive) {
            throw IsADirectoryEnvironmentError(
                fmt::format("{} is a directory but recursive=False", local_path.string()));
        }
        // Absolute, so that a path such as "-" is never read as docker cp's standard input.
        const std::string source = fs::absolute(local_path).string();
        const auto held = snapshot_guard_.shared_lock();
        const std::string parent = parent_folder(env_path);
        if (parent != "/" && parent != ".") {
            const auto made = docker_exec(container_user_, {"mkdir", "-p", "--", parent}, false);
            if (made.returncode != 0) {
                throw EnvironmentFailure(fmt::format("Failed to create parent directory {} in container: {}",
                                                     parent, failure_details(made)));
            }
        }
        log::info("Copying {} to {}:{}", source, container_id_, env_path);
        const auto raise_unless_done = [&](const FinishedProcess& step) {
            if (step.returncode == 0) return;
            throw EnvironmentFailure(
                fmt::format("Failed to copy {} to container: {}", source, failure_details(step)));
        };
        raise_unless_done(docker({"cp", source, container_id_.str() + ":" + env_path}, std::nullopt, false));
        raise_unless_done(docker_exec("root", {"chown", "-R", container_user_, "--", env_path}, false));
    });
}

void DockerEnvironment::copy_to_local(const std::string& env_path, const fs::path& local_path,
                                      bool recursive) {
    check_provider_health_on_failure(*this, [&] {
        if (!exists_unguarded(env_path)) {
            throw FileNotFoundEnvironmentError(fmt::format("Path {} does not exist in container", env_path));
        }
        bool is_folder = false;
        {
            const auto held = snapshot_guard_.shared_lock();
            is_folder = docker_exec("root", {"test", "-d", env_path}, false).returncode == 0;
        }
        if (is_folder && !recursive) {
            throw IsADirectoryEnvironmentError(
                fmt::format("{} is a directory but recursive=False", env_path));
        }
        fs::path target = fs::absolute(local_path).lexically_normal();
        if (!target.has_filename()) target = target.parent_path();
        fs::create_directories(target.parent_path());
        log::info("Copying {}:{} to {}", container_id_, env_path, target.string());
        const std::function<void(const std::string&)> fail = [&](const std::string& reason) {
            throw EnvironmentFailure(fmt::format("Failed to copy {} from container: {}", env_path, reason));
        };
        // Into an existing folder the copy goes under its own name (which docker picks), else onto
        // the target. It is staged under the name it will have, beside where it goes, so that its
        // links are judged as they will resolve there.
        const bool is_into_folder = fs::is_directory(target);
        const TemporaryFolder staging(is_into_folder ? target : target.parent_path());
        {
            const auto held = snapshot_guard_.shared_lock();
            // -L: a path that is itself a link is copied as what it leads to inside the container.
            const auto copied = docker({"cp", "-L", container_id_.str() + ":" + env_path,
                                        is_into_folder ? staging.path().string() + "/"
                                                       : (staging.path() / target.filename()).string()},
                                       std::nullopt, false);
            if (copied.returncode != 0) fail(failure_details(copied));
        }
        try {
            // One entry, or for a source ending in "/." into a folder, each entry of the source.
            std::vector<fs::path> staged;
            for (const auto& entry : fs::directory_iterator(staging.path())) staged.push_back(entry.path());
            std::vector<std::string> outside;
            for (const auto& entry : staged) {
                for (std::string& link : links_leading_outside(entry)) outside.push_back(std::move(link));
            }
            if (!outside.empty()) {
                fail(
                    fmt::format("links in it lead outside the copied tree, where the copy on this machine "
                                "would follow them into this machine's own files: {}",
                                fmt::join(outside, ", ")));
            }
            for (const auto& entry : staged)
                lay_down_copy(entry, is_into_folder ? target / entry.filename() : target, fail);
        } catch (const fs::filesystem_error& error) {
            fail(error.what());
        }
    });
}

void DockerEnvironment::raise_if_not_healthy() {
    Environment::raise_if_not_healthy();
    try {
        concurrency_group().raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();
    } catch (const std::exception&) {
        throw EnvironmentNotHealthy("Environment concurrency group is not healthy", std::current_exception());
    }
}

}  // namespace drovanel
