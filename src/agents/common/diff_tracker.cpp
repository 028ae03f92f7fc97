#include "agents/common/diff_tracker.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_warnings.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/process_errors.hpp"
#include "core/utils/files.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "services/git_repo/git_command.hpp"

namespace drovanel {
namespace diff_tracker_detail {

// Reading one file of the baseline tree.
constexpr Seconds kTreeFileCommandTimeout{5.0};
constexpr Seconds kUnifiedDiffTimeout{10.0};
// The status, or with nothing in it the index's tree on a line "tree <id>" (no status line can
// begin so): the end of a turn that left nothing uncommitted costs one exec. Without optional locks
// a status leaves the index alone: it would otherwise write back the stat data it refreshed,
// changing the index's time stamp under the user.
constexpr std::string_view kStatusOrTreeScript =
    "status=$(git --no-optional-locks status --porcelain) || exit\n"
    "if [ -n \"$status\" ]; then printf '%s\\n' \"$status\"; exit 0; fi\n"
    "tree=$(git write-tree) || exit\n"
    "printf 'tree %s\\n' \"$tree\"\n";
constexpr std::string_view kTreeLinePrefix = "tree ";
// The tree of the work in a copy of the index at $GIT_INDEX_FILE, removed however the script ends:
// one exec. With the real index's time stamp git trusts the same cached file states.
constexpr std::string_view kTemporaryIndexTreeScript =
    "trap 'rm -f -- \"$GIT_INDEX_FILE\"' EXIT\n"
    "cp .git/index \"$GIT_INDEX_FILE\" && touch -d \"$(stat -c %y .git/index)\" \"$GIT_INDEX_FILE\" || exit\n"
    "git add -A || exit\n"
    "git write-tree\n";

bool has_unstaged_or_untracked_changes(std::string_view porcelain_status) {
    std::size_t start = 0;
    while (start < porcelain_status.size()) {
        std::size_t end = porcelain_status.find('\n', start);
        if (end == std::string_view::npos) end = porcelain_status.size();
        const std::string_view line = porcelain_status.substr(start, end - start);
        if (line.starts_with("??") || (line.size() >= 2 && line[1] != ' ')) return true;
        start = end + 1;
    }
    return false;
}

std::string rewrite_diff_header(std::string_view diff, std::string_view old_path, std::string_view new_path,
                                std::string_view file_path) {
    const std::string path =
        file_path.starts_with('/') ? std::string(file_path) : "/" + std::string(file_path);
    const std::string old_header = "--- a" + std::string(old_path);
    const std::string new_header = "+++ b" + std::string(new_path);
    std::string result;
    result.reserve(diff.size() + 4 * path.size());
    bool is_in_header = true;
    std::size_t start = 0;
    while (start < diff.size()) {
        std::size_t end = diff.find('\n', start);
        const bool has_line_feed = end != std::string_view::npos;
        if (!has_line_feed) end = diff.size();
        std::string_view line = diff.substr(start, end - start);
        std::string replaced;
        // Content lines may hold the temporary paths too: only the header before the first hunk
        // (or the binary patch) is rewritten.
        if (is_in_header) {
            if (line.starts_with("@@") || line.starts_with("GIT binary patch") ||
                line.starts_with("Binary files")) {
                is_in_header = false;
            } else if (line.starts_with("diff --git a")) {
                replaced = "diff --git a" + path + " b" + path;
                line = replaced;
            } else if (line == old_header) {
                replaced = "--- a" + path;
                line = replaced;
            } else if (line == new_header) {
                replaced = "+++ b" + path;
                line = replaced;
            }
        }
        result += line;
        if (has_line_feed) result += '\n';
        start = end + 1;
    }
    return result;
}

namespace {

void write_bytes(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw Error("Failed to write " + path.string());
}

bool is_under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace
}  // namespace diff_tracker_detail

DiffTracker::DiffTracker(Environment& environment, Queue<AnyMessage>& output_message_queue, TaskID task_id)
    : environment_(environment),
      output_message_queue_(output_message_queue),
      task_id_(std::move(task_id)),
      workspace_path_(environment.get_workspace_path()),
      initial_tree_sha_(get_git_tree_sha()) {}

void DiffTracker::take_next_baseline() {
    next_tree_sha_.reset();
    try {
        next_tree_sha_ = get_git_tree_sha();
    } catch (const ProviderError&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to take the next baseline");
    }
}

void DiffTracker::forget_next_baseline() {
    next_tree_sha_.reset();
}

void DiffTracker::update_initial_tree_sha() {
    if (next_tree_sha_) {
        log::info("Reinitializing diff tracker with the tree hash taken as the agent's process ended");
        initial_tree_sha_ = *std::exchange(next_tree_sha_, std::nullopt);
    } else {
        log::info("Reinitializing diff tracker, getting new tree hash");
        try {
            initial_tree_sha_ = get_git_tree_sha();
        } catch (const ProviderError&) {
            output_message_queue_.put(AnyMessage(get_warning_message(
                "The environment no longer available. Failed to get new tree hash of repo contents.",
                std::current_exception(), task_id_)));
        }
    }
    file_snapshots_.clear();
    log::debug("Updated initial_tree_sha to {}, cleared file snapshots", initial_tree_sha_.value_or("None"));
}

std::optional<std::string> DiffTracker::get_git_tree_sha() {
    try {
        const auto [status_code, output, status_stderr] = run_git_command_in_environment(
            environment_, {"bash", "-c", std::string(diff_tracker_detail::kStatusOrTreeScript)},
            {.timeout = DEFAULT_WAIT_TIMEOUT, .cwd = workspace_path_, .is_retry_safe = false});
        if (output.starts_with(diff_tracker_detail::kTreeLinePrefix)) {
            return strip_whitespace(output.substr(diff_tracker_detail::kTreeLinePrefix.size()));
        }
        if (diff_tracker_detail::has_unstaged_or_untracked_changes(output)) {
            return get_git_tree_sha_with_temporary_index();
        }
        // Only staged changes: the index holds the work.
        const auto [code, tree, tree_stderr] = run_git_command_in_environment(
            environment_, {"git", "write-tree"},
            {.timeout = DEFAULT_WAIT_TIMEOUT, .cwd = workspace_path_, .is_retry_safe = false});
        return strip_whitespace(tree);
    } catch (const ProviderError&) {
        throw;
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to get git tree SHA");
        return std::nullopt;
    }
}

std::string DiffTracker::get_git_tree_sha_with_temporary_index() {
    return log_runtime("get_git_tree_sha_with_temporary_index", [&] {
        // A copy of the index takes the untracked and unstaged work, so that the user's and the
        // agent's own index stays as it is.
        const std::string index_path =
            environment_.to_host_path(environment_.get_root_path() + "/git_temp_index_" + generate_id());
        return strip_whitespace(std::get<1>(run_git_command_in_environment(
            environment_, {"bash", "-c", std::string(diff_tracker_detail::kTemporaryIndexTreeScript)},
            {.timeout = DEFAULT_WAIT_TIMEOUT,
             .cwd = workspace_path_,
             .secrets = {{"GIT_INDEX_FILE", Secret(index_path)}},
             .is_retry_safe = false})));
    });
}

std::optional<std::string> DiffTracker::get_file_contents_in_tree(const std::string& tree,
                                                                  const std::string& path) {
    if (!diff_tracker_detail::is_under(path, workspace_path_)) {
        log::error(
            "Unable to find file contents because somehow the file path {} provided was not in the workspace "
            "path {}",
            path, workspace_path_);
        return std::nullopt;
    }
    const std::string relative_path = path.substr(workspace_path_.size() + 1);
    try {
        const auto [code, listing, stderr] =
            run_git_command_in_environment(environment_, {"git", "ls-tree", tree, "--", relative_path},
                                           {.timeout = diff_tracker_detail::kTreeFileCommandTimeout,
                                            .cwd = workspace_path_,
                                            .is_retry_safe = false});
        if (strip_whitespace(listing).empty()) return std::nullopt;
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to check if {relative_path} was present at commit hash {tree}",
                      fmt::arg("relative_path", relative_path), fmt::arg("tree", tree));
        return std::nullopt;
    }
    try {
        return std::get<1>(
            run_git_command_in_environment(environment_, {"git", "show", tree + ":" + relative_path},
                                           {.timeout = diff_tracker_detail::kTreeFileCommandTimeout,
                                            .cwd = workspace_path_,
                                            .is_retry_safe = false}));
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to get file {relative_path} from git tree {tree}",
                      fmt::arg("relative_path", relative_path), fmt::arg("tree", tree));
        return std::nullopt;
    }
}

std::optional<std::string> DiffTracker::compute_diff_for_tool(std::string_view tool_name,
                                                              const json::Json& tool_input) {
    if (std::ranges::find(FILE_CHANGE_TOOL_NAMES, tool_name) == FILE_CHANGE_TOOL_NAMES.end())
        return std::nullopt;
    if (!tool_input.is_object()) return std::nullopt;
    const auto file_path = tool_input.find("file_path");
    if (file_path == tool_input.end() || !file_path->is_string() ||
        file_path->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    // Lexically normal, so that "/code/../etc/x" counts as the outside path it names.
    const std::string path =
        std::filesystem::path(environment_.to_environment_path(file_path->get<std::string>()))
            .lexically_normal();
    if (!diff_tracker_detail::is_under(path, workspace_path_)) {
        log::debug("File {} is outside workspace, skipping diff", path);
        return std::nullopt;
    }
    if (!environment_.exists(path)) {
        log::debug("File {} does not exist, skipping diff", path);
        return std::nullopt;
    }
    try {
        std::optional<std::string> old_content;
        if (const auto snapshot = file_snapshots_.find(path); snapshot != file_snapshots_.end()) {
            old_content = snapshot->second;
        } else if (initial_tree_sha_) {
            old_content = get_file_contents_in_tree(*initial_tree_sha_, path);
        }
        std::string new_content = environment_.read_file(path);
        auto diff = create_unified_diff(path, old_content, new_content, environment_.concurrency_group());
        file_snapshots_.insert_or_assign(path, std::move(new_content));
        log::debug("Updated snapshot for {}", path);
        return diff;
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to compute diff for tool {file_path}", fmt::arg("file_path", path));
        return std::nullopt;
    }
}

std::optional<std::string> create_unified_diff(std::string_view file_path,
                                               const std::optional<std::string>& old_content,
                                               std::string_view new_content,
                                               ConcurrencyGroup& concurrency_group) {
    if (old_content && *old_content == new_content) return "";
    const TemporaryFolder old_folder(std::filesystem::temp_directory_path(), "old");
    const TemporaryFolder new_folder(std::filesystem::temp_directory_path(), "new");
    const std::string name = generate_id();
    const std::filesystem::path old_file = old_folder.path() / name;
    const std::filesystem::path new_file = new_folder.path() / name;
    if (old_content) diff_tracker_detail::write_bytes(old_file, *old_content);
    diff_tracker_detail::write_bytes(new_file, new_content);

    const std::vector<std::string> command{
        "git", "diff", "--no-index", "--binary", old_folder.path().string(), new_folder.path().string()};
    FinishedProcess finished;
    try {
        finished = concurrency_group.run_process_to_completion(
            command, {.is_checked = false,
                      .timeout = diff_tracker_detail::kUnifiedDiffTimeout,
                      .env = git_command_process_env()});
        if (finished.is_timed_out || !finished.returncode) {
            throw ProcessTimeoutError(command, finished.stdout, finished.stderr);
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to compute diff for tool {file_path}",
                      fmt::arg("file_path", std::string(file_path)));
        return std::nullopt;
    }
    const int code = *finished.returncode;
    if (code != 0 && code != 1) {
        throw GitCommandFailure(fmt::format("git diff returned unexpected code {}: stdout={}, stderr={}",
                                            code, finished.stdout, finished.stderr),
                                command, code, finished.stdout, finished.stderr);
    }
    std::string diff = diff_tracker_detail::rewrite_diff_header(finished.stdout, old_file.string(),
                                                                new_file.string(), file_path);
    if (strip_whitespace(diff).empty()) return std::nullopt;
    return diff;
}

}  // namespace drovanel
