#include "services/local_sync/mutagen_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/retry/retry.hpp"
#include "core/utils/files.hpp"
#include "providers/common/host_ssh.hpp"
#include "services/local_sync/sync_utils.hpp"

namespace drovanel {

namespace {

constexpr std::string_view kProfileName = "sync";
constexpr std::string_view kProfileFile = "sync.prf";
// The remote URL of the session, which terminate needs to reach the far archive folder.
constexpr std::string_view kRemoteFile = "remote";
constexpr std::string_view kRemoteArchiveRoot = ".drovanel-sync";
constexpr std::string_view kMastersFolderName = "masters";
constexpr std::string_view kFlushLockFile = "flush.lock";
constexpr auto kFlushLockPoll = std::chrono::milliseconds(20);
constexpr Seconds kShortCommandTimeout{5.0};
constexpr Seconds kGitIgnoredTimeout{30.0};
// ssh adds a random suffix of this length to the socket while it binds it.
constexpr std::size_t kControlSocketSuffix = 17;
// sun_path's size, less its terminating NUL.
constexpr std::size_t kMaxSocketPath = 107;
// A `%C` hash.
constexpr std::size_t kControlHashLength = 40;
constexpr std::size_t kMaxErrorOutput = 64 * 1024;
// Unison's failures after which its archives cannot be trusted: the session is dead.
constexpr std::string_view kArchiveFailureTexts[] = {"inconsistent state", "archives are not identical"};
constexpr std::string_view kLockedArchivesText = "archives are locked";

bool is_valid_session_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void require_valid_session_name(std::string_view name) {
    if (!is_valid_session_name(name))
        throw AssertionError(
            fmt::format("Invalid sync session name {:?}: only letters, digits and hyphens", name));
}

std::string hyphenated(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Keeps the head and the tail of a long output.
std::string cut_in_the_middle(const std::string& text, std::size_t limit = kMaxErrorOutput) {
    if (text.size() <= limit) return text;
    constexpr std::string_view kCut = "\n...\n";
    const std::size_t half = (limit - kCut.size()) / 2;
    return text.substr(0, half) + std::string(kCut) + text.substr(text.size() - half);
}

std::string output_of(const ProcessError& error) {
    return error.stdout() + error.stderr();
}

void write_text_atomically(const std::filesystem::path& target, const std::string& text) {
    atomic_writer_to(target, [&](const std::filesystem::path& temporary_file) {
        std::ofstream out(temporary_file, std::ios::binary);
        out << text;
        out.close();
        if (!out) throw FileSystemError("Could not write", std::make_error_code(std::errc::io_error), target);
    });
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder of the connection masters' sockets: under the store when the socket paths fit, else a
// short folder of this user's, named after the store.
std::filesystem::path masters_folder() {
    const std::filesystem::path preferred = mutagen_session_store_folder() / kMastersFolderName;
    const std::string text = preferred.string();
    if (text.size() + 1 + kControlHashLength + kControlSocketSuffix <= kMaxSocketPath &&
        text.find_first_of(" \t") == std::string::npos)
        return preferred;
    return std::filesystem::temp_directory_path() /
           fmt::format("drovanel-ssh-{}-{:08x}", ::getuid(),
                       static_cast<std::uint32_t>(std::hash<std::string>{}(text)));
}

std::filesystem::path ensure_masters_folder() {
    const auto folder = masters_folder();
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return folder;
}

// Backslash before each of Unison's glob characters.
std::string unison_glob_escaped(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (std::string_view("*?[]{},\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string unison_glob_unescaped(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out += pattern[i];
    }
    return out;
}

// rsync reads a backslash as an escape only in patterns that hold a wildcard.
std::string rsync_anchored_pattern(std::string_view name) {
    std::string out = "/";
    const bool has_wildcard = name.find_first_of("*?[") != std::string_view::npos;
    for (const char c : name) {
        if (has_wildcard && std::string_view("*?[\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

constexpr std::string_view kPathPatternPrefix = "Path ";

// The sync tools run "ssh" from the program's ssh folder, found first on the search path: they split
// their ssh command line on spaces, which a data folder may hold.
std::vector<std::string> sync_tool_environment(const std::filesystem::path& session_folder) {
    const char* path = std::getenv("PATH");
    return {"env", "UNISON=" + session_folder.string(),
            "PATH=" + program_ssh_client().parent_path().string() + ":" +
                (path != nullptr ? path : "/usr/bin:/bin")};
}

// "ssh" and the connection sharing options; their paths hold no space.
std::string ssh_client_command_line() {
    std::string command = "ssh";
    for (const auto& option : ssh_connection_sharing_options()) command += " " + option;
    return command;
}

// Ends the running commands of the session in `group`: those run with its folder as UNISON.
void end_running_commands(ConcurrencyGroup& group, const std::filesystem::path& folder) {
    const std::string marker = "UNISON=" + folder.string();
    for (const auto& process : group.processes()) {
        const auto& command = process->command();
        const bool is_session_command = std::find(command.begin(), command.end(), marker) != command.end();
        if (is_session_command && !process->is_finished()) process->terminate();
    }
}

// Removes the far archive folder; best effort.
// ssh to the endpoint through its connection master, with `arguments` after the options.
std::vector<std::string> endpoint_ssh_command(const RemoteSyncEndpoint& endpoint,
                                              std::vector<std::string> arguments) {
    std::vector<std::string> command = {program_ssh_client().string(), "-p", std::to_string(endpoint.port)};
    for (auto& option : ssh_connection_sharing_options()) command.push_back(std::move(option));
    command.insert(command.end(), {"-o", "ConnectTimeout=5"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// Removes the far archive folder, then ends the endpoint's connection master; best effort.
void remove_remote_side(ConcurrencyGroup& group, const std::string& remote_url,
                        const std::string& session_name) {
    try {
        const auto endpoint = parse_remote_mutagen_url(remote_url);
        run_mutagen_cmd(group,
                        endpoint_ssh_command(endpoint, {endpoint.ssh_destination(),
                                                        "rm -rf " + remote_archive_folder_for(session_name)}),
                        kShortCommandTimeout);
        try {
            run_mutagen_cmd(group, endpoint_ssh_command(endpoint, {"-O", "exit", endpoint.ssh_destination()}),
                            kShortCommandTimeout);
        } catch (const ProcessError& error) {
            log::debug("No connection master to end for sync session {}: {}", session_name, error.stderr());
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Could not remove the far archive folder of sync session {}", session_name);
    }
}

// One flush of a session at a time, across threads and processes: Unison's own archive lock does
// not keep two runs over the same roots apart (both fail part of their transfers).
class SessionFlushLock {
  public:
    SessionFlushLock(const std::filesystem::path& folder, const ReadOnlyEvent& shutdown_event)
        : fd_(::open((folder / kFlushLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0)
            throw FileSystemError("Could not open the flush lock",
                                  std::error_code(errno, std::generic_category()), folder / kFlushLockFile);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw FileSystemError("Could not lock", std::error_code(error, std::generic_category()),
                                      folder / kFlushLockFile);
            }
            if (shutdown_event.is_set()) {
                ::close(fd_);
                throw ValueError("The flush was stopped while it waited for another one");
            }
            std::this_thread::sleep_for(kFlushLockPoll);
        }
    }
    ~SessionFlushLock() { ::close(fd_); }
    SessionFlushLock(const SessionFlushLock&) = delete;
    SessionFlushLock& operator=(const SessionFlushLock&) = delete;

  private:
    int fd_;
};

bool is_archive_failure(const std::string& output) {
    return std::any_of(std::begin(kArchiveFailureTexts), std::end(kArchiveFailureTexts),
                       [&](std::string_view text) { return contains(output, text); });
}

}  // namespace

const std::vector<std::string>& default_sync_exclusions() {
    static const std::vector<std::string> exclusions = {".git/",  "node_modules/", ".venv/",
                                                        "build/", "dist/",         ".claude/"};
    return exclusions;
}

std::string mutagen_sync_name_for(std::string_view project_id, std::string_view task_id) {
    return fmt::format("{}{}-{}", kMutagenSessionPrefix, hyphenated(project_id), hyphenated(task_id));
}

std::string mutagen_sync_name_for(const ProjectID& project_id, const TaskID& task_id) {
    return mutagen_sync_name_for(project_id.str(), task_id.str());
}

std::string_view to_string(MutagenSyncStep step) {
    switch (step) {
        case MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE:
            return "OVERWRITE_LOCAL_WITH_REMOTE";
        case MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS:
            return "BIDIRECTIONAL_USER_ALWAYS_WINS";
    }
    throw AssertionError("Unknown sync step");
}

std::string_view sync_mode_of(MutagenSyncStep step) {
    return step == MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE ? "one-way-replica" : "two-way-resolved";
}

std::string RemoteSyncEndpoint::unison_root() const {
    const bool is_ipv6 = host.find(':') != std::string::npos;
    return fmt::format("ssh://{}@{}{}{}:{}/{}", user, is_ipv6 ? "[" : "", host, is_ipv6 ? "]" : "", port,
                       path);
}

std::string RemoteSyncEndpoint::ssh_destination() const {
    return user + "@" + host;
}

RemoteSyncEndpoint parse_remote_mutagen_url(std::string_view url) {
    const auto invalid = [&] { return ValueError(fmt::format("Not a sync endpoint URL: {:?}", url)); };
    const auto at = url.find('@');
    if (at == std::string_view::npos || at == 0) throw invalid();
    RemoteSyncEndpoint endpoint;
    endpoint.user = std::string(url.substr(0, at));
    std::string_view rest = url.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw invalid();
        endpoint.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (rest.empty() || rest.front() != ':') throw invalid();
        rest = rest.substr(1);
    } else {
        // An unbracketed IPv6 host: the port and the path are the last two fields.
        const auto path_colon = rest.rfind(':');
        if (path_colon == std::string_view::npos) throw invalid();
        const auto port_colon = rest.rfind(':', path_colon == 0 ? 0 : path_colon - 1);
        if (port_colon == std::string_view::npos || port_colon >= path_colon) throw invalid();
        endpoint.host = std::string(rest.substr(0, port_colon));
        rest = rest.substr(port_colon + 1);
    }
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || endpoint.host.empty()) throw invalid();
    const std::string port(rest.substr(0, colon));
    endpoint.path = std::string(rest.substr(colon + 1));
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port.size() > 5 || endpoint.path.empty() || endpoint.path.front() != '/')
        throw invalid();
    endpoint.port = std::stoi(port);
    // Each part goes into an ssh command line and a profile line as it is.
    const auto is_name = [](std::string_view text, std::string_view extra) {
        // A leading hyphen would read as an ssh option.
        return !text.empty() && text.front() != '-' && std::all_of(text.begin(), text.end(), [&](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("._-").find(c) != std::string_view::npos ||
                   extra.find(c) != std::string_view::npos;
        });
    };
    const bool has_control_character = std::any_of(endpoint.path.begin(), endpoint.path.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
    });
    if (!is_name(endpoint.user, "") || !is_name(endpoint.host, ":") || has_control_character) throw invalid();
    return endpoint;
}

std::filesystem::path mutagen_session_store_folder() {
    return get_drovanel_folder() / "unison";
}

std::filesystem::path mutagen_session_folder(std::string_view session_name) {
    require_valid_session_name(session_name);
    return mutagen_session_store_folder() / std::string(session_name);
}

std::string remote_archive_folder_for(std::string_view session_name) {
    require_valid_session_name(session_name);
    return fmt::format("$HOME/{}/{}", kRemoteArchiveRoot, session_name);
}

std::vector<std::string> ssh_connection_sharing_options() {
    return {"-o", "ControlMaster=auto",
            "-o", "ControlPersist=60",
            "-o", "ControlPath=" + (ensure_masters_folder() / "%C").string()};
}

std::filesystem::path program_ssh_client() {
    return ensure_local_drovanel_ssh_configured(get_drovanel_folder()).parent_path() / kSshFolderName / "ssh";
}

FinishedProcess run_mutagen_cmd(ConcurrencyGroup& group, std::vector<std::string> command,
                                std::optional<Seconds> timeout, SharedExclusiveLock* snapshot_guard) {
    if (snapshot_guard == nullptr)
        return group.run_process_to_completion(std::move(command), {.is_checked = true, .timeout = timeout});
    std::shared_ptr<RunningProcessWithOnLineCallback> process;
    {
        const auto held = snapshot_guard->shared_lock();
        process =
            group.run_process_in_background(std::move(command), {.is_checked = false, .timeout = timeout});
    }
    process->wait();
    process->check();
    FinishedProcess finished;
    finished.returncode = process->returncode();
    finished.stdout = process->read_stdout();
    finished.stderr = process->read_stderr();
    finished.command = process->command();
    finished.is_timed_out = process->get_timed_out();
    return finished;
}

namespace {

std::string profile_text(const std::string& session_name, MutagenSyncStep sync_step,
                         const std::string& source, const std::string& destination,
                         const std::vector<std::string>& ignore_patterns) {
    // The two-way session runs from the user's folder: its source is local.
    const auto endpoint = parse_remote_mutagen_url(destination);
    const std::string far = remote_archive_folder_for(session_name);
    std::string text = fmt::format("# Sync session {} ({})\n", session_name, to_string(sync_step));
    for (const auto& value : {source, endpoint.unison_root()}) {
        if (value.find('\n') != std::string::npos) throw ValueError("A sync root cannot hold a line break");
        text += "root = " + value + "\n";
    }
    text += "prefer = " + source + "\n";
    text +=
        "batch = true\nauto = true\ntimes = true\nperms = 0o111\nlog = false\nfastcheck = false\n"
        // ssh makes the output it shares with unison non-blocking: a long listing of changes ends
        // unison with Sys_blocked_io. Errors are still written.
        "silent = true\n";
    std::string sshargs;
    for (const auto& option : ssh_connection_sharing_options())
        sshargs += (sshargs.empty() ? "" : " ") + option;
    text += "sshargs = " + sshargs + "\n";
    text += fmt::format("servercmd = mkdir -p {0} && env UNISON={0} {1}\n", far, kContainerUnisonPath);
    for (const auto& pattern : ignore_patterns) {
        if (pattern.find('\n') != std::string::npos) continue;
        text += "ignore = " + pattern + "\n";
    }
    return text;
}

void write_session(const std::string& session_name, MutagenSyncStep sync_step, const std::string& source,
                   const std::string& destination, const std::vector<std::string>& ignore_patterns) {
    const auto folder = mutagen_session_folder(session_name);
    std::filesystem::create_directories(folder);
    const bool is_replica = sync_step == MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE;
    const std::string remote = is_replica ? source : destination;
    const std::string local = is_replica ? destination : source;
    write_text_atomically(folder / kRemoteFile, remote);
    write_text_atomically(folder / kProfileFile,
                          profile_text(session_name, sync_step, local, remote, ignore_patterns));
}

}  // namespace

void create_controlled_mutagen_sync(const std::string& session_name, MutagenSyncStep sync_step,
                                    const std::string& source, const std::string& destination,
                                    const std::vector<std::string>& ignore_patterns, ConcurrencyGroup& group,
                                    SharedExclusiveLock* snapshot_guard) {
    require_valid_session_name(session_name);
    const RetryPolicy policy{
        .max_attempts = 3,
        .wait = exponential_backoff({.multiplier = 1.0,
                                     .min = std::chrono::seconds(1),
                                     .max = std::chrono::seconds(10),
                                     .exp_base = 2.0}),
        .before_sleep =
            [](const RetryCallState& state) {
                log_exception(state.failure, ExceptionPriority::LOW_PRIORITY,
                              "Retrying the creation of a sync session");
            },
        .stop_event = group.shutdown_event(),
    };
    retry(
        policy,
        [&] {
            try {
                group.raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();
                const auto held =
                    snapshot_guard != nullptr ? std::optional(snapshot_guard->shared_lock()) : std::nullopt;
                write_session(session_name, sync_step, source, destination, ignore_patterns);
            } catch (const std::exception& error) {
                log::debug("Failed to create mutagen session");
                const auto* process_error = dynamic_cast<const ProcessError*>(&error);
                throw MutagenSyncError(
                    "Failed to create mutagen sync session",
                    {.operation = "create",
                     .session_name = session_name,
                     .sync_mode = std::string(sync_mode_of(sync_step)),
                     .source_path = source,
                     .dest_path = destination,
                     .exit_code = process_error != nullptr ? process_error->returncode() : std::nullopt,
                     .stderr = cut_in_the_middle(process_error != nullptr ? process_error->stderr()
                                                                          : error.what())});
            }
        },
        "create_controlled_mutagen_sync");
}

void terminate_mutagen_session(ConcurrencyGroup& group, const std::string& session_name, bool is_missing_ok) {
    const auto folder = mutagen_session_folder(session_name);
    try {
        end_running_commands(group, folder);
        const auto profile = read_text(folder / kProfileFile);
        if (!profile) {
            if (!is_missing_ok)
                throw ValueError(fmt::format("unable to locate requested sessions: {}", session_name));
            log::debug("Mutagen session {} not found to terminate", session_name);
            std::filesystem::remove_all(folder);
            return;
        }
        if (const auto remote = read_text(folder / kRemoteFile))
            remove_remote_side(group, *remote, session_name);
        std::filesystem::remove_all(folder);
    } catch (const std::exception& error) {
        log::error("Failed to terminate mutagen session '{}' (is_timed_out={}): stdout={} stderr={}",
                   session_name, false, "", error.what());
    }
}

void stop_mutagen_daemon(ConcurrencyGroup& group) {
    const auto folder = masters_folder();
    std::vector<std::filesystem::path> sockets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_socket()) sockets.push_back(entry.path());
    int alive = 0;
    for (const auto& socket : sockets) {
        const std::vector<std::string> command = {
            program_ssh_client().string(), "-o", "ControlPath=" + socket.string(), "-O", "exit", "drovanel"};
        try {
            run_mutagen_cmd(group, command, kShortCommandTimeout);
            ++alive;
        } catch (const ProcessError& failure) {
            if (contains(failure.stderr(), "No such file") ||
                contains(failure.stderr(), "Connection refused")) {
                std::filesystem::remove(socket, error);
                continue;
            }
            ++alive;
            log::log(
                log::kMediumPriority,
                "mutagen daemon stop failed:\n{}\n{}.\nIf you are seeing this, don't worry - it won't cause "
                "any "
                "problems.\nTo stop the mutagen daemon manually, run:\n{} -o ControlPath={} -O exit drovanel",
                failure.stdout(), failure.stderr(), program_ssh_client().string(), socket.string());
        }
    }
    if (alive == 0) log::debug("Mutagen daemon not running, nothing to stop.");
}

std::vector<std::string> get_all_drovanel_mutagen_session_names(ConcurrencyGroup& /*group*/,
                                                                std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(mutagen_session_store_folder(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !is_valid_session_name(name)) continue;
        if (std::filesystem::is_regular_file(entry.path() / kProfileFile)) names.push_back(name);
    }
    if (error && error != std::errc::no_such_file_or_directory)
        log::error("Failed to list mutagen sync sessions (is_timed_out={}): stdout={} stderr={}", false, "",
                   error.message());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> get_all_drovanel_mutagen_sessions_for_projects(
    const std::function<std::vector<ProjectID>()>& project_ids, ConcurrencyGroup& group) {
    const auto names = get_all_drovanel_mutagen_session_names(group);
    if (names.empty()) return {};
    std::vector<std::string> prefixes;
    for (const auto& id : project_ids())
        prefixes.push_back(fmt::format("{}{}-", kMutagenSessionPrefix, hyphenated(id.str())));
    std::vector<std::string> found;
    for (const auto& name : names)
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const auto& prefix) { return name.rfind(prefix, 0) == 0; }))
            found.push_back(name);
    return found;
}

std::vector<std::string> parse_git_ignored_porcelain(std::string_view out) {
    std::vector<std::string> patterns;
    std::size_t at = 0;
    while (at < out.size()) {
        const auto end = std::min(out.find('\0', at), out.size());
        const std::string_view entry = out.substr(at, end - at);
        at = end + 1;
        if (entry.size() < 4) continue;
        // A rename or copy is followed by its source.
        if (entry[0] == 'R' || entry[0] == 'C') at = std::min(out.find('\0', at), out.size()) + 1;
        if (entry.substr(0, 3) != "!! ") continue;
        std::string_view name = entry.substr(3);
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        // A line break would end the profile's line.
        if (name.empty() || name.find('\n') != std::string_view::npos) continue;
        patterns.push_back(std::string(kPathPatternPrefix) + unison_glob_escaped(name));
    }
    return patterns;
}

std::vector<std::string> get_git_ignored_patterns_for_mutagen(const std::filesystem::path& repository,
                                                              ConcurrencyGroup& group) {
    try {
        const auto status =
            group.run_process_to_completion({"git", "status", "--ignored=matching", "--porcelain", "-z"},
                                            {.timeout = kGitIgnoredTimeout, .cwd = repository});
        return parse_git_ignored_porcelain(status.stdout);
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to get ignored files from git");
        return {};
    }
}

MutagenSyncSession::MutagenSyncSession(std::string name, std::filesystem::path local,
                                       MutagenSyncStep sync_step, ConcurrencyGroup& concurrency_group,
                                       std::string remote_mutagen_url, SharedExclusiveLock* snapshot_guard)
    : name_(std::move(name)),
      local_(std::move(local)),
      sync_step_(sync_step),
      concurrency_group_(&concurrency_group),
      remote_mutagen_url_(std::move(remote_mutagen_url)),
      snapshot_guard_(snapshot_guard) {
    if (name_.rfind(kMutagenSessionPrefix, 0) != 0)
        throw AssertionError(
            fmt::format("Sync session name {:?} must begin with {:?}", name_, kMutagenSessionPrefix));
    require_valid_session_name(name_);
    parse_remote_mutagen_url(remote_mutagen_url_);
}

std::filesystem::path MutagenSyncSession::remote_path() const {
    return remote_mutagen_url_.substr(remote_mutagen_url_.rfind(':') + 1);
}

std::string MutagenSyncSession::alpha() const {
    return sync_step_ == MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE ? remote_mutagen_url_ : local_.string();
}

std::string MutagenSyncSession::beta() const {
    return sync_step_ == MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE ? local_.string() : remote_mutagen_url_;
}

std::vector<std::string> MutagenSyncSession::ignore_patterns() const {
    std::vector<std::string> patterns;
    for (std::string exclusion : default_sync_exclusions()) {
        exclusion.pop_back();
        patterns.push_back(std::string(kPathPatternPrefix) + unison_glob_escaped(exclusion));
    }
    const auto ignored = get_git_ignored_patterns_for_mutagen(local_, *concurrency_group_);
    patterns.insert(patterns.end(), ignored.begin(), ignored.end());
    return patterns;
}

void MutagenSyncSession::create() {
    const auto previous = std::exchange(last_attempted_action_, std::string("create"));
    if (previous == "create" || previous == "flush") {
        const auto names = get_all_drovanel_mutagen_session_names(*concurrency_group_);
        if (std::find(names.begin(), names.end(), name_) != names.end()) return;
    }
    create_controlled_mutagen_sync(name_, sync_step_, alpha(), beta(), ignore_patterns(), *concurrency_group_,
                                   snapshot_guard_);
    is_first_flush_pending_ = true;
}

namespace {

std::vector<std::string> unison_flush_command(const std::filesystem::path& folder, bool is_whole_tree_first,
                                              const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> command = sync_tool_environment(folder);
    command.insert(command.end(), {"unison", std::string(kProfileName), "-fastcheck", "false"});
    if (is_whole_tree_first) command.push_back("-ignorearchives");
    for (const auto& path : paths) command.insert(command.end(), {"-path", path.string()});
    return command;
}

std::vector<std::string> rsync_replica_command(const std::filesystem::path& folder,
                                               const std::string& remote_url,
                                               const std::filesystem::path& local,
                                               const std::vector<std::string>& ignore_patterns) {
    const auto endpoint = parse_remote_mutagen_url(remote_url);
    const bool is_ipv6 = endpoint.host.find(':') != std::string::npos;
    // The container user's ids mean nothing here: the user's files stay the user's, also under root.
    std::vector<std::string> command = {"rsync",
                                        "-a",
                                        "--no-owner",
                                        "--no-group",
                                        "--delete",
                                        "-e",
                                        ssh_client_command_line() + " -p " + std::to_string(endpoint.port),
                                        "--rsync-path=" + std::string(kContainerRsyncPath)};
    for (const auto& pattern : ignore_patterns) {
        if (pattern.rfind(kPathPatternPrefix, 0) != 0) continue;
        command.push_back("--exclude=" + rsync_anchored_pattern(unison_glob_unescaped(
                                             pattern.substr(kPathPatternPrefix.size()))));
    }
    std::string remote_path = endpoint.path;
    if (remote_path.back() != '/') remote_path += '/';
    command.push_back(fmt::format("{}@{}{}{}:{}", endpoint.user, is_ipv6 ? "[" : "", endpoint.host,
                                  is_ipv6 ? "]" : "", remote_path));
    std::string local_path = local.string();
    if (local_path.back() != '/') local_path += '/';
    command.push_back(local_path);
    // The session's folder names the command, so that terminate finds it.
    const auto environment = sync_tool_environment(folder);
    command.insert(command.begin(), environment.begin(), environment.end());
    return command;
}

}  // namespace

void MutagenSyncSession::flush(const std::vector<std::filesystem::path>& paths) {
    last_attempted_action_ = "flush";
    const auto folder = mutagen_session_folder(name_);
    std::vector<std::string> command;
    if (sync_step_ == MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE) {
        command = rsync_replica_command(folder, remote_mutagen_url_, local_, ignore_patterns());
    } else {
        const bool is_whole_tree =
            is_first_flush_pending_ || paths.empty() || paths.size() > kMaxPathScopedFlushPaths;
        command = unison_flush_command(folder, is_first_flush_pending_,
                                       is_whole_tree ? std::vector<std::filesystem::path>{} : paths);
    }
    const RetryPolicy policy{
        .is_retried =
            [](const std::exception_ptr& failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const ProcessError& error) {
                    return contains(output_of(error), kLockedArchivesText);
                } catch (...) {
                    return false;
                }
            },
        .max_attempts = 3,
        .wait = exponential_backoff(
            {.multiplier = 1.0, .min = std::chrono::seconds(1), .max = std::chrono::seconds(10)}),
        .stop_event = concurrency_group_->shutdown_event(),
    };
    try {
        if (!std::filesystem::is_regular_file(folder / kProfileFile))
            throw ValueError(fmt::format("unable to locate requested sessions: {}", name_));
        const SessionFlushLock flush_lock(folder, *concurrency_group_->shutdown_event());
        retry(
            policy,
            [&] { return run_mutagen_cmd(*concurrency_group_, command, std::nullopt, snapshot_guard_); },
            "flush");
        is_first_flush_pending_ = false;
    } catch (const std::exception& failure) {
        const std::string message = "Failed to flush sync session " + name_;
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to flush sync session {}", name_);
        auto error = make_error("flush", message);
        MutagenSyncErrorFields fields = error.fields();
        if (const auto* process_error = dynamic_cast<const ProcessError*>(&failure)) {
            fields.exit_code = process_error->returncode();
            fields.stderr = cut_in_the_middle(process_error->stderr().empty() ? process_error->stdout()
                                                                              : process_error->stderr());
            // Archives that no longer agree kill the session: the next create starts afresh.
            if (is_archive_failure(output_of(*process_error))) {
                log::info("Sync session {} has unusable archives; removing it", name_);
                terminate_mutagen_session(*concurrency_group_, name_);
            }
        } else {
            fields.stderr = failure.what();
        }
        throw MutagenSyncError(message, std::move(fields));
    }
}

void MutagenSyncSession::terminate(bool is_skipped_if_uncreated) {
    const auto previous = std::exchange(last_attempted_action_, std::string("terminate"));
    if (!previous && is_skipped_if_uncreated) return;
    terminate_mutagen_session(*concurrency_group_, name_);
}

MutagenSyncError MutagenSyncSession::make_error(std::string_view operation,
                                                const std::string& message) const {
    return MutagenSyncError(message, {.operation = fmt::format("{}.{}", to_string(sync_step_), operation),
                                      .session_name = name_,
                                      .sync_mode = std::string(mode()),
                                      .source_path = local_.string(),
                                      .dest_path = remote_mutagen_url_});
}

bool MutagenSyncSession::is_session_daemon_running() const {
    const auto names = get_all_drovanel_mutagen_session_names(*concurrency_group_);
    return std::find(names.begin(), names.end(), name_) != names.end();
}

void overwrite_local_with_remote_once(const std::filesystem::path& local_path, const std::string& remote_url,
                                      const std::string& session_name, ConcurrencyGroup& group,
                                      SharedExclusiveLock* snapshot_guard) {
    MutagenSyncSession session(session_name, local_path, MutagenSyncStep::OVERWRITE_LOCAL_WITH_REMOTE, group,
                               remote_url, snapshot_guard);
    session.create();
    try {
        session.flush();
    } catch (...) {
        session.terminate();
        throw;
    }
    session.terminate();
}

std::shared_ptr<MutagenSyncSession> create_bidirectional_user_prioritized_sync(
    const std::filesystem::path& local_path, const std::string& remote_url, const std::string& session_name,
    ConcurrencyGroup& group, SharedExclusiveLock* snapshot_guard) {
    auto session = std::make_shared<MutagenSyncSession>(session_name, local_path,
                                                        MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS,
                                                        group, remote_url, snapshot_guard);
    session->create();
    session->flush();
    return session;
}

MultiRootFiletreeSubPathReconciler::MultiRootFiletreeSubPathReconciler(
    std::string tag, std::vector<std::filesystem::path> root_paths,
    std::vector<std::filesystem::path> excluded_relative_subpaths)
    : LocalSyncBatchReconciler(std::move(tag)),
      root_paths_(std::move(root_paths)),
      excluded_relative_subpaths_(std::move(excluded_relative_subpaths)) {
    for (const auto& root : root_paths_)
        if (!root.is_absolute())
            throw AssertionError(fmt::format("Sync root {} must be absolute", root.string()));
    for (const auto& excluded : excluded_relative_subpaths_)
        if (!excluded.is_relative())
            throw AssertionError(fmt::format("Excluded subpath {} must be relative", excluded.string()));
    for (const auto& root : root_paths_)
        for (const auto& excluded : excluded_relative_subpaths_)
            excluded_absolute_paths_.push_back((root / excluded).lexically_normal());
    for (auto& path : excluded_absolute_paths_)
        if (!path.has_filename()) path = path.parent_path();
    if (excluded_absolute_paths_.empty()) throw AssertionError("At least one excluded path is required");
}

bool MultiRootFiletreeSubPathReconciler::is_relevant_subpath(const std::filesystem::path& path) const {
    if (std::find(root_paths_.begin(), root_paths_.end(), path) != root_paths_.end()) {
        log::trace("{}: a root itself is not relevant: {}", tag(), path.string());
        return false;
    }
    return is_path_under_any(path, root_paths_) && !is_path_under_any(path, excluded_absolute_paths_);
}

namespace {

std::vector<std::filesystem::path> exclusion_paths() {
    std::vector<std::filesystem::path> paths;
    for (const auto& exclusion : default_sync_exclusions()) paths.emplace_back(exclusion);
    return paths;
}

}  // namespace

MutagenSyncSessionReconciler::MutagenSyncSessionReconciler(std::shared_ptr<MutagenSyncSession> session,
                                                           GitStateNoticeSource guardian,
                                                           std::shared_ptr<const ReadOnlyEvent> stop_event)
    : MultiRootFiletreeSubPathReconciler(std::string(LOCAL_FILETREE_SYNC_TAG),
                                         {session->local(), session->remote_path()}, exclusion_paths()),
      session_(std::move(session)),
      guardian_(std::move(guardian)),
      stop_event_(std::move(stop_event)) {}

std::vector<std::filesystem::path> MutagenSyncSessionReconciler::local_dirs_to_watch() const {
    return {session_->local()};
}

std::vector<std::filesystem::path> MutagenSyncSessionReconciler::environment_dirs_to_watch() const {
    return {session_->remote_path()};
}

std::vector<std::filesystem::path> MutagenSyncSessionReconciler::relative_flush_paths(
    const std::vector<std::filesystem::path>& paths) const {
    std::vector<std::filesystem::path> relative;
    for (const auto& path : paths) {
        for (const auto& root : root_paths()) {
            if (!is_path_under_any(path, {root}) || path == root) continue;
            relative.push_back(path.lexically_relative(root));
            break;
        }
    }
    return simplify_root_watcher_paths(relative);
}

void MutagenSyncSessionReconciler::handle_path_changes(
    const std::vector<std::filesystem::path>& relevant_paths, bool is_recovering_from_pause) {
    if (auto notices = guardian_(); !notices.empty()) throw NewNoticesInSyncHandlingError(std::move(notices));
    if (is_recovering_from_pause) {
        flush_with_resurrection_if_dead();
        return;
    }
    auto paths = relative_flush_paths(relevant_paths);
    // No paths left after collapsing means nothing of ours changed.
    if (paths.empty() && !relevant_paths.empty()) return;
    flush_with_resurrection_if_dead(paths);
}

void MutagenSyncSessionReconciler::flush_with_resurrection_if_dead(
    const std::vector<std::filesystem::path>& paths) {
    const auto started = std::chrono::steady_clock::now();
    try {
        session_->flush(paths);
    } catch (const MutagenSyncError& error) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const bool is_stopping = stop_event_ != nullptr && stop_event_->is_set();
        const bool is_running = session_->is_session_daemon_running();
        const std::string text =
            fmt::format("mutagen flush error. elapsed={:.2f}s, is_stop_event_set={}, is_daemon_running={}",
                        elapsed, is_stopping, is_running);
        if (is_stopping) {
            log_exception(std::current_exception(), ExceptionPriority::MEDIUM_PRIORITY, "{}", text);
            return;
        }
        log::info("{}", text);
        if (is_running) throw;
        log::log(log::kMediumPriority,
                 "Sync session {} is gone; creating it again (the user's side wins every difference)",
                 session_->name());
        session_->create();
        session_->flush();
    }
}

}  // namespace drovanel
