#include "services/git_repo/local_git_repos.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/git/git.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/process_errors.hpp"
#include "core/text/utf8.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/git_repo_failures.hpp"
#include "services/git_repo/git_repo_writes.hpp"

namespace drovanel {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> split_lines(std::string_view output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        std::string line = git_detail::strip(output.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The names of git's -z output, byte for byte: a name may begin or end with a blank or hold a line
// feed, and none is quoted.
std::vector<std::string> split_names(std::string_view output) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = std::min(output.find('\0', start), output.size());
        if (end > start) names.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace

GitRepoPathNotFoundError::GitRepoPathNotFoundError(std::filesystem::path path, std::exception_ptr cause)
    : Error("Repository path does not exist: " + path.string(), std::move(cause)), path_(std::move(path)) {}

GitRepoFileStatus parse_git_status_porcelain(std::string_view output, char delimiter) {
    GitRepoFileStatus files;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = std::min(output.find(delimiter, start), output.size());
        const std::string_view entry = output.substr(start, end - start);
        start = end + 1;
        if (entry.size() < 2) continue;
        const char x = entry[0];
        const char y = entry[1];
        if (x == 'D' || y == 'D') ++files.deleted;
        if (y != ' ' && y != '?' && y != '!') ++files.unstaged;
        if (x == '?' || y == '?') {
            ++files.untracked;
        } else if (x == '!' || y == '!') {
            // Ignored entries count nowhere.
        } else if (x != ' ') {
            ++files.staged;
        }
    }
    return files;
}

std::vector<std::string> split_git_output_list(std::string_view output) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = output.find(kGitOutputDelimiter, start);
        if (end == std::string_view::npos) break;
        std::string piece = git_detail::strip(output.substr(start, end - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> scan_reflog_for_recent_branches(std::string_view reflog,
                                                         std::chrono::steady_clock::time_point started,
                                                         const RecentBranchScan& scan) {
    std::vector<std::string> branches;
    std::vector<std::string> seen;
    for (const std::string& line : split_lines(git_detail::strip(reflog))) {
        if (line.find("checkout: moving from") != std::string::npos) {
            const std::size_t separator = line.find(" to ");
            // Exactly two parts: a second " to " makes the line ambiguous.
            if (separator != std::string::npos && line.find(" to ", separator + 4) == std::string::npos) {
                std::string target = git_detail::strip(std::string_view(line).substr(separator + 4));
                if (!target.empty() && std::find(seen.begin(), seen.end(), target) == seen.end()) {
                    seen.push_back(target);
                    if (scan.is_branch(target)) {
                        branches.push_back(std::move(target));
                        if (branches.size() >= kMaxRecentBranches) return branches;
                    }
                }
            }
        }
        if (scan.clock() - started > scan.budget) {
            log::debug("The recent-branch scan took too long; stopping after {} branches", branches.size());
            break;
        }
    }
    return branches;
}

std::filesystem::path confine_to_repo(const std::filesystem::path& repo_relative_path,
                                      const std::optional<std::string>& repo_url,
                                      std::string_view operation) {
    const std::filesystem::path normal = repo_relative_path.lexically_normal();
    const bool is_leaving = !normal.empty() && *normal.begin() == "..";
    if (repo_relative_path.has_root_path() || is_leaving) {
        throw GitRepoError(fmt::format("Path is outside the repository: {}", repo_relative_path.string()),
                           {.operation = std::string(operation), .repo_url = repo_url});
    }
    return normal;
}

bool GitRepoSharedReads::is_bare_repo() const {
    std::call_once(bare_once_, [&] {
        is_bare_ = git_detail::strip(run_git({"rev-parse", "--is-bare-repository"})) == "true";
    });
    return is_bare_;
}

std::filesystem::path GitRepoSharedReads::git_folder() const {
    return is_bare_repo() ? "" : ".git";
}

bool GitRepoSharedReads::is_merge_in_progress() const {
    return does_relative_file_exist(git_folder() / "MERGE_HEAD");
}

bool GitRepoSharedReads::is_rebase_in_progress() const {
    return does_relative_file_exist(git_folder() / "rebase-merge") ||
           does_relative_file_exist(git_folder() / "rebase-apply");
}

bool GitRepoSharedReads::is_cherry_pick_in_progress() const {
    return does_relative_file_exist(git_folder() / "CHERRY_PICK_HEAD");
}

bool GitRepoSharedReads::is_branch_ref(const std::string& branch) const {
    try {
        run_git({"rev-parse", "--verify", "refs/heads/" + branch});
        return true;
    } catch (const GitRepoError&) {
        return false;
    }
}

std::string GitRepoSharedReads::get_current_commit_hash() const {
    return git_detail::strip(run_git({"rev-parse", "HEAD"}));
}

std::string GitRepoSharedReads::get_branch_head_commit_hash(const std::string& branch_name) const {
    return git_detail::strip(run_git({"rev-parse", branch_name}));
}

std::string GitRepoSharedReads::get_current_git_branch() const {
    log::trace("Reading the current git branch");
    std::string branch = git_detail::strip(run_git({"rev-parse", "--abbrev-ref", "HEAD"}));
    log::trace("The current git branch is {}", branch);
    return branch;
}

AbsoluteGitReference GitRepoSharedReads::get_absolute_reference_to_current_location() const {
    std::string repo_url = get_repo_url();
    std::string branch = get_current_git_branch();
    std::string commit_hash = get_current_commit_hash();
    return {
        .repo_url = std::move(repo_url), .branch = std::move(branch), .commit_hash = std::move(commit_hash)};
}

int GitRepoSharedReads::get_num_uncommitted_changes() const {
    return static_cast<int>(split_lines(run_git({"status", "--porcelain"})).size());
}

std::vector<std::string> GitRepoSharedReads::list_matching_folders(const std::string& pattern) const {
    log::info("Listing all folders in the repository...");
    const std::string needle = lower(pattern);
    std::vector<std::string> folders;
    for (std::string& folder :
         split_git_output_list(run_git({"ls-tree", "-d", "--name-only", "-r", "-z", "HEAD"}))) {
        if (lower(folder).find(needle) != std::string::npos) folders.push_back(std::move(folder) + "/");
    }
    return folders;
}

std::vector<std::string> GitRepoSharedReads::list_matching_files(
    const std::optional<std::string>& pattern) const {
    log::info("Listing all files in the repository...");
    std::vector<std::string> files =
        split_git_output_list(run_git({"ls-files", "--cached", "--others", "-z"}));
    if (!pattern || pattern->empty()) return files;
    const std::string needle = lower(*pattern);
    std::erase_if(files,
                  [&](const std::string& file) { return lower(file).find(needle) == std::string::npos; });
    return files;
}

std::vector<std::string> GitRepoSharedReads::list_untracked_files() const {
    log::info("Checking for untracked files (including .gitignored)...");
    return split_git_output_list(run_git({"ls-files", "--others", "-z"}));
}

std::vector<std::string> GitRepoSharedReads::list_staged(
    const std::optional<std::string>& diff_filter) const {
    std::vector<std::string> args{"diff", "--name-only", "-z", "--cached"};
    if (diff_filter) args.push_back("--diff-filter=" + *diff_filter);
    return split_names(run_git(args));
}

std::vector<std::string> GitRepoSharedReads::list_unstaged(
    const std::optional<std::string>& diff_filter) const {
    std::vector<std::string> args{"diff", "--name-only", "-z"};
    if (diff_filter) args.push_back("--diff-filter=" + *diff_filter);
    return split_names(run_git(args));
}

GitRepoStatus GitRepoSharedReads::get_current_status(bool is_read_only_and_lockless) const {
    std::vector<std::string> args;
    if (is_read_only_and_lockless) args.emplace_back("--no-optional-locks");
    args.insert(args.end(),
                {"status", "--porcelain=v1", "-z", "--no-renames", "--ignored=no", "--untracked-files=all"});
    GitRepoFileStatus files = parse_git_status_porcelain(run_git(args));
    // git status runs only in a work tree, so the repository is not bare: the state flags need no
    // second git process to find the git folder.
    std::call_once(bare_once_, [&] { is_bare_ = false; });
    const bool is_merging = is_merge_in_progress();
    const bool is_rebasing = is_rebase_in_progress();
    const bool is_cherry_picking = is_cherry_pick_in_progress();
    return {.files = files,
            .is_merging = is_merging,
            .is_rebasing = is_rebasing,
            .is_cherry_picking = is_cherry_picking};
}

std::string GitRepoSharedReads::push_ref_to_remote(const std::string& remote, const std::string& local_ref,
                                                   const std::string& remote_ref, bool is_forced) const {
    return run_git(push_ref_arguments(remote, local_ref, remote_ref, is_forced));
}

std::vector<std::string> GitRepoSharedReads::get_recent_branches() const {
    return log_runtime("get_recent_branches", [&] {
        const std::string reflog = run_git({"reflog", "--format=%gs"});
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> branches = scan_reflog_for_recent_branches(
            reflog, started, {.is_branch = [&](const std::string& name) { return is_branch_ref(name); }});
        if (!branches.empty()) return branches;
        std::string current = get_current_git_branch();
        if (current.empty() || current == "HEAD") return std::vector<std::string>{};
        return std::vector<std::string>{std::move(current)};
    });
}

std::string LocalReadOnlyGitRepo::run_git_unconverted(const std::vector<std::string>& args) const {
    std::vector<std::string> command{"git"};
    command.insert(command.end(), args.begin(), args.end());
    auto [returncode, stdout, stderr] =
        run_git_command_local(*concurrency_group_, command, {.cwd = repo_path_, .is_retry_safe = false});
    return std::move(stdout);
}

std::string LocalReadOnlyGitRepo::run_git(const std::vector<std::string>& args) const {
    return run_git_for_repo(
        args,
        {.run = [&](const std::vector<std::string>& arguments) { return run_git_unconverted(arguments); },
         .repo_url = [&] { return get_repo_url(); },
         .on_branch_lookup_not_started =
             [&](const std::exception_ptr& failure) {
                 if (!std::filesystem::exists(repo_path_))
                     throw GitRepoPathNotFoundError(repo_path_, failure);
             }});
}

bool LocalReadOnlyGitRepo::does_relative_file_exist(const std::filesystem::path& repo_relative_path) const {
    return std::filesystem::exists(repo_path_ /
                                   confine_to_repo(repo_relative_path, get_repo_url(), "exists"));
}

std::optional<std::string> LocalReadOnlyGitRepo::read_file(
    const std::filesystem::path& repo_relative_path) const {
    const std::filesystem::path path =
        repo_path_ / confine_to_repo(repo_relative_path, get_repo_url(), "read_file");
    try {
        // A folder (an uninitialised submodule too), a FIFO or a device holds no file's text; a FIFO
        // would block the read besides.
        if (!std::filesystem::is_regular_file(path)) return std::nullopt;
        std::ifstream stream(path, std::ios::binary);
        if (!stream) {
            log::trace("Could not open {} in the repository", path.string());
            return std::nullopt;
        }
        std::ostringstream content;
        content << stream.rdbuf();
        std::string text = std::move(content).str();
        if (decode_utf8_lossy(text) != text) throw ValueError("The file is not UTF-8 text: " + path.string());
        return text;
    } catch (const std::filesystem::filesystem_error& error) {
        log::trace("Could not read {} in the repository: {}", path.string(), error.what());
        return std::nullopt;
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to read file from git repository");
        return std::nullopt;
    }
}

bool LocalReadOnlyGitRepo::has_any_commits() const {
    if (!std::filesystem::exists(repo_path_ / ".git")) return false;
    try {
        get_current_commit_hash();
        return true;
    } catch (const GitRepoError&) {
        return false;
    }
}

std::optional<std::string> get_global_git_config(const std::string& key,
                                                 ConcurrencyGroup& concurrency_group) {
    try {
        auto [returncode, stdout, stderr] = run_git_command_local(
            concurrency_group, {"git", "config", "--global", key}, {.is_retry_safe = false});
        return git_detail::strip(stdout);
    } catch (const GitCommandFailure&) {
        return std::nullopt;
    } catch (const ProcessError&) {
        return std::nullopt;
    }
}

}  // namespace drovanel
