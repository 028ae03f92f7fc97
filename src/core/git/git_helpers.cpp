#include "core/git/git_helpers.hpp"

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/retry/retry.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace git_detail {

GitWaits& git_waits() {
    static GitWaits waits;
    return waits;
}

std::vector<std::string> non_empty_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream stream{std::string(text)};
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace git_detail

namespace {

using git_detail::checked_hash;
using git_detail::non_empty_lines;
using git_detail::strip;

std::string shell(const ComputingEnvironment& environment, const std::string& line, bool check = true,
                  bool is_error_logged = true) {
    return environment.run_command({"bash", "-c", line},
                                   {.is_checked = check, .is_error_logged = is_error_logged});
}

std::string shell_with_lock_retry(const ComputingEnvironment& environment, const std::string& line) {
    return run_command_with_retry_on_git_lock_error(environment, {"bash", "-c", line});
}

std::string quiet_git(const ComputingEnvironment& environment, const std::vector<std::string>& arguments,
                      bool check = true) {
    return environment.run_git(arguments, {.is_checked = check, .is_error_logged = false});
}

// Branch names as `git branch` lists them, without the two-character marker column.
std::vector<std::string> listed_branches(const std::string& output) {
    std::vector<std::string> names;
    for (const auto& line : non_empty_lines(output))
        names.push_back(strip(line.size() > 2 ? line.substr(2) : line));
    return names;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A blank patch is never applied. Otherwise the patch is written to a fresh /tmp file, `apply` runs with
// its path, and the file is deleted whatever happens.
void with_patch_file(const ComputingEnvironment& environment, const std::string& patch,
                     const std::function<void(const std::string& path)>& apply) {
    if (strip(patch).empty()) return;
    const std::string path = "/tmp/" + generate_id() + ".patch";
    environment.write_file(path, patch);
    try {
        apply(path);
    } catch (...) {
        try {
            environment.delete_file(path);
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the apply failure is what matters
        }
        throw;
    }
    environment.delete_file(path);
}

template <class Body>
void as_patch_failure(Body&& body) {
    try {
        body();
    } catch (const RunCommandError& error) {
        throw PatchApplicationError(std::string("Failed to apply patch: ") + error.what());
    }
}

std::map<std::string, std::string> contents_by_path(const ComputingEnvironment& environment,
                                                    const std::vector<std::string>& paths) {
    std::map<std::string, std::string> contents;
    for (const auto& path : paths) contents[path] = environment.read_file(path, {.mode = "rb"});
    return contents;
}

}  // namespace

bool are_all_commits_pushed(const ComputingEnvironment& environment) {
    return environment.run_git({"cherry"}).empty();
}

bool are_all_remote_commits_pulled(const ComputingEnvironment& environment) {
    return strip(shell(environment, "git fetch && git rev-list HEAD..@{u} --count")) == "0";
}

bool is_repo_conflicted(const ComputingEnvironment& environment) {
    return contains(quiet_git(environment, {"status"}, false), "Unmerged paths:");
}

bool is_detached_head(const ComputingEnvironment& environment) {
    return quiet_git(environment, {"rev-parse", "--abbrev-ref", "HEAD"}) == "HEAD";
}

std::string get_branch_name(const ComputingEnvironment& environment, bool is_error_logged) {
    return environment.run_git({"symbolic-ref", "--short", "HEAD"}, {.is_error_logged = is_error_logged});
}

void rename_branch(const ComputingEnvironment& environment, const std::string& old_name,
                   const std::string& new_name, bool force_if_exists) {
    environment.run_git({"branch", force_if_exists ? "-M" : "-m", old_name, new_name});
}

std::string get_branch_description(const ComputingEnvironment& environment, const std::string& branch_name) {
    try {
        return quiet_git(environment, {"config", "branch." + branch_name + ".description"});
    } catch (const RunCommandError& error) {
        if (error.returncode() == 1) return "";
        throw;
    }
}

void set_branch_description(const ComputingEnvironment& environment, const std::string& branch_name,
                            const std::string& description) {
    environment.run_git({"config", "branch." + branch_name + ".description", description});
}

bool is_branch_exists(const ComputingEnvironment& environment, const std::string& branch_name) {
    return !quiet_git(environment, {"rev-parse", "--verify", "--quiet", branch_name}, false).empty();
}

std::string get_branch_commit(const ComputingEnvironment& environment, const std::string& branch_name) {
    return checked_hash(environment.run_git({"rev-parse", branch_name}));
}

std::vector<std::string> get_all_branch_names_pointing_to_commit(const ComputingEnvironment& environment,
                                                                 const std::string& commit_hash) {
    std::vector<std::string> names;
    for (auto name : non_empty_lines(environment.run_git(
             {"for-each-ref", "refs/heads/", "--format='%(refname:short)'", "--points-at", commit_hash}))) {
        if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'')
            name = name.substr(1, name.size() - 2);
        names.push_back(name);
    }
    return names;
}

bool is_branch_child_of_branch(const ComputingEnvironment& environment, const std::string& child_branch_name,
                               const std::string& parent_branch_name) {
    try {
        quiet_git(environment, {"merge-base", "--is-ancestor", parent_branch_name, child_branch_name});
        return true;
    } catch (const RunCommandError& error) {
        if (error.returncode() == 1 && strip(error.stderr()).empty()) return false;
        throw;
    }
}

bool is_commit_on_branch(const ComputingEnvironment& environment, const std::string& commit_hash,
                         const std::string& branch_name, bool local_only) {
    std::vector<std::string> arguments = {"branch"};
    if (!local_only) arguments.emplace_back("-a");
    arguments.insert(arguments.end(), {"--contains", commit_hash});
    const auto names = listed_branches(environment.run_git(arguments, {.is_stripped = false}));
    return std::find(names.begin(), names.end(), branch_name) != names.end();
}

bool is_branch_present(const ComputingEnvironment& environment, const std::string& branch_name) {
    const auto names = listed_branches(environment.run_git({"branch"}, {.is_stripped = false}));
    return std::find(names.begin(), names.end(), branch_name) != names.end();
}

std::string fetch_and_get_first_entry_in_fetch_head(const ComputingEnvironment& environment,
                                                    const std::string& remote,
                                                    const std::vector<std::string>& fetch_refs) {
    std::string line = "git fetch " + shell_quote(remote);
    for (const auto& ref : fetch_refs) line += " " + shell_quote(ref);
    line += " && git rev-parse FETCH_HEAD";
    const auto lines = non_empty_lines(shell_with_lock_retry(environment, line));
    if (lines.empty()) throw AssertionError("git rev-parse FETCH_HEAD gave nothing");
    return checked_hash(strip(lines.front()));
}

void fetch_branch(const ComputingEnvironment& environment, const std::string& branch_name) {
    environment.run_git({"fetch", "origin", branch_name});
}

std::string create_reset_and_checkout_branch(const ComputingEnvironment& environment,
                                             const std::string& branch_name) {
    return environment.run_git({"switch", "-C", branch_name});
}

std::string switch_branch(const ComputingEnvironment& environment, const std::string& branch_name) {
    return environment.run_git({"switch", branch_name});
}

std::string delete_branch(const ComputingEnvironment& environment, const std::string& branch_name,
                          bool delete_remote) {
    std::string output = environment.run_git({"branch", "-D", branch_name});
    if (delete_remote) output = environment.run_git({"push", "origin", "--delete", branch_name});
    return output;
}

void update_branch_to_hash(const ComputingEnvironment& environment, const std::string& branch_name,
                           const std::string& git_hash) {
    environment.run_git({"branch", "-f", branch_name, git_hash});
}

std::string switch_and_create_branch_if_needed(const ComputingEnvironment& environment,
                                               const std::string& branch_name) {
    if (is_branch_present(environment, branch_name)) {
        switch_branch(environment, branch_name);
    } else {
        create_reset_and_checkout_branch(environment, branch_name);
    }
    return get_branch_name(environment);
}

std::string merge_branches(const ComputingEnvironment& environment, const std::string& base_branch_name,
                           const std::string& merge_branch_name, bool is_moving_to_base_branch) {
    switch_branch(environment, base_branch_name);
    environment.run_git({"merge", merge_branch_name});
    if (!is_moving_to_base_branch) environment.run_git({"switch", "-"});
    return get_branch_name(environment);
}

std::string get_merge_base(const ComputingEnvironment& environment, const std::string& branch_name,
                           const std::string& target_branch) {
    // Branch names may be the user's: after --end-of-options they can only be revisions.
    return checked_hash(
        quiet_git(environment, {"merge-base", "--end-of-options", branch_name, target_branch}));
}

std::optional<std::vector<std::string>> get_most_recent_sibling_branch_of_branch(
    const ComputingEnvironment& environment, const std::string& target_branch_name) {
    const std::string output =
        shell(environment, "git log --decorate=full --oneline " + shell_quote(target_branch_name) +
                               " | grep \"refs/heads/\" | head -n 10");
    const std::string own_ref = "refs/heads/" + target_branch_name;
    for (const auto& line : non_empty_lines(output)) {
        const auto open = line.find(" (");
        if (open == std::string::npos) continue;
        const auto close = line.find(')', open);
        const std::string decorations =
            line.substr(open + 2, close == std::string::npos ? std::string::npos : close - open - 2);
        std::vector<std::string> names;
        std::size_t start = 0;
        while (start <= decorations.size()) {
            auto end = decorations.find(", ", start);
            const std::string entry =
                decorations.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const auto blank = entry.rfind(' ');
            const std::string word = blank == std::string::npos ? entry : entry.substr(blank + 1);
            if (word.rfind("refs/heads", 0) == 0 && word != own_ref) {
                names.push_back(word.rfind("refs/heads/", 0) == 0 ? word.substr(11) : word);
            }
            if (end == std::string::npos) break;
            start = end + 2;
        }
        if (!names.empty()) return names;
    }
    return std::nullopt;
}

std::string get_main_branch_name_for_repo(const ComputingEnvironment& environment,
                                          const std::optional<std::string>& default_branch) {
    std::vector<std::string> candidates = {"main", "master", "trunk", "development"};
    if (default_branch &&
        std::find(candidates.begin(), candidates.end(), *default_branch) == candidates.end()) {
        candidates.insert(candidates.begin(), *default_branch);
    }
    for (const auto& candidate : candidates) {
        if (is_branch_exists(environment, candidate)) return candidate;
    }
    const std::string remote_head = quiet_git(environment, {"symbolic-ref", "refs/remotes/origin/HEAD"});
    if (remote_head.empty()) throw ValueError("Could not detect main branch for repo.");
    return remote_head.substr(remote_head.rfind('/') + 1);
}

std::string checkout_hash(const ComputingEnvironment& environment, const std::string& git_hash) {
    return environment.run_git({"checkout", git_hash});
}

void force_add(const ComputingEnvironment& environment, const std::vector<std::string>& paths) {
    std::vector<std::string> arguments = {"add", "-f"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    environment.run_git(arguments);
}

void git_add(const ComputingEnvironment& environment, const std::vector<std::string>& paths) {
    std::vector<std::string> arguments = {"add"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    environment.run_git(arguments);
}

std::string convert_datetime_to_git_timestamp(Timestamp time) {
    return format_iso8601(time);
}

Timestamp convert_git_timestamp_to_datetime(std::string_view timestamp) {
    auto parsed = parse_iso8601(timestamp);
    if (!parsed) throw ValueError("Invalid git timestamp: " + std::string(timestamp));
    return *parsed;
}

CommitTimestamp get_commit_ts_for_current_time() {
    const std::string now = format_iso8601(get_current_time());
    return CommitTimestamp{now, now};
}

std::string get_tree_hash_for_commit(const ComputingEnvironment& environment, const std::string& commit) {
    return checked_hash(environment.run_git({"rev-parse", commit + "^{tree}"}));
}

CommitTimestamp get_commit_timestamp(const ComputingEnvironment& environment, const std::string& commit) {
    const std::string answer = environment.run_git({"show", "-s", "--format=%aI<|>%cI", commit});
    const auto separator = answer.find("<|>");
    if (separator == std::string::npos) throw ValueError("Unexpected commit times: " + answer);
    return CommitTimestamp{strip(answer.substr(0, separator)), strip(answer.substr(separator + 3))};
}

void tag_commit(const ComputingEnvironment& environment, const std::string& tag,
                const std::string& commit_hash) {
    environment.run_git({"tag", "-f", tag, commit_hash});
}

std::string get_parent_commit_hash(const ComputingEnvironment& environment, const std::string& commit_hash) {
    return checked_hash(environment.run_git({"rev-parse", commit_hash + "^"}));
}

std::string get_nth_commit_ago(const ComputingEnvironment& environment, const std::string& commit_hash, int n,
                               bool is_error_logged) {
    return checked_hash(environment.run_git({"rev-parse", commit_hash + "~" + std::to_string(n)},
                                            {.is_error_logged = is_error_logged}));
}

std::string get_initial_repo_commit_hash(const ComputingEnvironment& environment,
                                         const std::string& commit_hash) {
    const auto roots =
        non_empty_lines(environment.run_git({"rev-list", "--max-parents=0", commit_hash, "--date-order"}));
    if (roots.empty()) throw AssertionError("No root commit found for " + commit_hash);
    return checked_hash(strip(roots.back()));
}

std::string get_upto_nth_commit_ago(const ComputingEnvironment& environment, const std::string& commit_hash,
                                    int n) {
    try {
        return get_nth_commit_ago(environment, commit_hash, n, false);
    } catch (const RunCommandError& error) {
        if (!contains(error.what(), "unknown revision or path not in the working tree")) throw;
        return get_initial_repo_commit_hash(environment, commit_hash);
    }
}

std::string get_commit_message(const ComputingEnvironment& environment, const std::string& commit_hash) {
    return environment.run_git({"log", "-1", "--pretty=%B", commit_hash});
}

int get_commit_count_between_hashes(const ComputingEnvironment& environment, const std::string& old_hash,
                                    const std::string& new_hash) {
    return std::stoi(environment.run_git({"rev-list", "--count", old_hash + ".." + new_hash}));
}

void fetch_and_checkout_hash(const ComputingEnvironment& environment, const std::string& git_hash,
                             bool is_error_logged) {
    shell(environment,
          "git fetch origin " + shell_quote(git_hash) + " && git checkout " + shell_quote(git_hash), true,
          is_error_logged);
}

void fetch_ref_and_checkout_hash(const ComputingEnvironment& environment, const std::string& ref,
                                 const std::string& git_hash, bool is_error_logged) {
    shell(environment, "git fetch origin " + shell_quote(ref) + " && git checkout " + shell_quote(git_hash),
          true, is_error_logged);
}

void wait_for_git_hash_to_checkout(const ComputingEnvironment& environment, const std::string& git_hash) {
    retry(
        RetryPolicy{
            .is_retried = retry_if_exception_type<RunCommandError>(),
            .max_attempts = 5,
            .wait = random_exponential_backoff({.multiplier = 1.0,
                                                .min = git_detail::git_waits().first_push_retry,
                                                .max = std::chrono::seconds(30)}),
            .before_sleep = log_before_sleep,
        },
        [&] { fetch_and_checkout_hash(environment, git_hash, false); }, "fetch_and_checkout_hash");
}

void wait_for_git_hash_with_ref_to_checkout(const ComputingEnvironment& environment,
                                            const std::string& git_hash, const std::string& ref,
                                            Seconds timeout) {
    log::section(
        "Checking out git hash " + git_hash + " with ref " + ref,
        [&] {
            const auto start = std::chrono::steady_clock::now();
            while (true) {
                try {
                    fetch_ref_and_checkout_hash(environment, ref, git_hash, false);
                    return;
                } catch (const RunCommandError&) {
                    if (std::chrono::steady_clock::now() - start > timeout) {
                        auto failure = std::make_exception_ptr(
                            GitTimeoutError("Timeout reached: Git hash " + git_hash + " is not available."));
                        log_exception(failure,
                                      "Timeout reached: Git hash {} is not available after {} seconds.",
                                      git_hash, timeout.count());
                        std::rethrow_exception(failure);
                    }
                }
                log::info("Waiting for git hash {} to be available...", git_hash);
                std::this_thread::sleep_for(git_detail::git_waits().hash_poll);
            }
        },
        log::kDebug);
}

void force_checkout_git_hash_immediate_on_branch(const ComputingEnvironment& environment,
                                                 const std::string& git_hash,
                                                 const std::string& branch_name) {
    const std::string line = "git reset --hard && git checkout -B " + shell_quote(branch_name) +
                             " && git reset --hard " + shell_quote(git_hash);
    log::debug("Running command: {}", line);
    shell_with_lock_retry(environment, line);
}

void wait_for_git_index_lock_to_be_free(const std::filesystem::path& local_sync_repo_path) {
    retry(
        RetryPolicy{
            .max_attempts = 50,
            .wait = random_exponential_backoff({.multiplier = 0.1, .max = std::chrono::seconds(2)}),
            .before_sleep = log_before_sleep,
        },
        [&] {
            if (std::filesystem::exists(local_sync_repo_path / ".git" / "index.lock")) {
                throw Error("git index lock is held: " +
                            (local_sync_repo_path / ".git" / "index.lock").string());
            }
        },
        "wait_for_git_index_lock_to_be_free");
}

std::string git_push(const ComputingEnvironment& environment, const std::string& branch_name) {
    return environment.run_git({"push", "origin", branch_name});
}

std::string force_push(const ComputingEnvironment& environment, const std::string& branch_name) {
    return environment.run_git({"push", "--force", "origin", branch_name});
}

void force_push_commit(const ComputingEnvironment& environment, const std::string& commit,
                       const std::string& branch_name) {
    // A full ref name, so that a branch origin does not have yet is made rather than refused.
    const std::string destination =
        branch_name.rfind("refs/", 0) == 0 ? branch_name : "refs/heads/" + branch_name;
    const std::vector<std::string> push = {"push", "origin", commit + ":" + destination, "-f", "--quiet"};
    try {
        quiet_git(environment, push);
        return;
    } catch (const RunCommandError& error) {
        if (!contains(error.stderr(), "fatal: bad object")) throw;
    }
    const auto& waits = git_detail::git_waits();
    for (int fetch = 0; fetch < 3; ++fetch) {
        try {
            quiet_git(environment, {"fetch", "origin", commit, "--quiet"});
        } catch (const RunCommandError& error) {
            if (!contains(error.what(), "not our ref")) throw;
            std::this_thread::sleep_for(waits.not_our_ref);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < waits.push_window) {
            try {
                quiet_git(environment, push);
                return;
            } catch (const RunCommandError& error) {
                if (!contains(error.what(), "not our ref")) throw;
                std::this_thread::sleep_for(waits.not_our_ref);
            }
        }
        throw Error("Could not force push commit " + commit);
    }
    throw Error("Could not fetch commit " + commit + " to force push it");
}

void force_push_commit_with_retry(const ComputingEnvironment& environment, const std::string& commit,
                                  const std::string& branch_name, Seconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    Seconds wait = git_detail::git_waits().first_push_retry;
    while (true) {
        try {
            force_push_commit(environment, commit, branch_name);
            return;
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() - start > timeout) {
                throw GitTimeoutError(
                    fmt::format("Timeout reached: Could not force push {} to {} in {} seconds.", commit,
                                branch_name, timeout.count()));
            }
            log::info("Force push of {} to {} failed; trying again...", commit, branch_name);
        }
        std::this_thread::sleep_for(wait);
        wait *= 2;
    }
}

std::vector<std::string> get_staged_files(const ComputingEnvironment& environment) {
    return non_empty_lines(
        environment.run_git({"diff", "--full-index", "--binary", "--name-only", "--cached"}));
}

std::vector<std::string> get_unstaged_files(const ComputingEnvironment& environment) {
    return non_empty_lines(environment.run_git({"diff", "--full-index", "--binary", "--name-only"}));
}

void restore_all_staged_files(const ComputingEnvironment& environment) {
    environment.run_git({"restore", "--staged", "."});
}

void restore_all_unstaged_changes(const ComputingEnvironment& environment) {
    environment.run_git({"restore", "."});
}

void apply_patch_without_git(const ComputingEnvironment& environment, const std::string& diff) {
    with_patch_file(environment, diff, [&](const std::string& path) {
        as_patch_failure([&] { shell(environment, "patch -p1 < " + shell_quote(path)); });
    });
}

void apply_patch_via_git_with_conflict_markers(const ComputingEnvironment& environment,
                                               const std::string& git_diff, bool is_error_logged) {
    const std::string patch = !git_diff.empty() && git_diff.back() != '\n' ? git_diff + "\n" : git_diff;
    with_patch_file(environment, patch, [&](const std::string& path) {
        as_patch_failure([&] {
            shell(environment,
                  "git add . && git apply --verbose " + shell_quote(path) + " || git apply -3 --verbose " +
                      shell_quote(path),
                  true, is_error_logged);
        });
    });
}

void apply_patch_via_git(const ComputingEnvironment& environment, const std::string& git_diff,
                         bool is_error_logged) {
    with_patch_file(environment, git_diff, [&](const std::string& path) {
        as_patch_failure([&] {
            environment.run_git({"apply", "--verbose", path}, {.is_error_logged = is_error_logged});
        });
    });
}

std::vector<std::string> get_git_folder_paths(const ComputingEnvironment& environment) {
    return non_empty_lines(environment.run_command({"ls", ".git"}));
}

std::string get_git_diff(const ComputingEnvironment& environment, const GitDiffOptions& options) {
    std::vector<std::string> arguments = {"diff", "--full-index"};
    if (options.include_binary) arguments.emplace_back("--binary");
    if (options.staged) arguments.emplace_back("--staged");
    if (options.commit_hash) arguments.push_back(*options.commit_hash);
    return environment.run_git(arguments, {.is_error_logged = options.is_error_logged, .is_stripped = false});
}

std::string get_diff_between_hashes(const ComputingEnvironment& environment, const std::string& old_hash,
                                    const std::string& new_hash) {
    return environment.run_git({"diff", "--full-index", "--binary", old_hash, new_hash},
                               {.is_stripped = false});
}

std::string get_patch_for_commit(const ComputingEnvironment& environment, const std::string& commit_hash) {
    return environment.run_git({"show", "--pretty=format:", "--patch", commit_hash}, {.is_stripped = false});
}

std::vector<std::string> get_untracked_files(const ComputingEnvironment& environment) {
    std::vector<std::string> files;
    for (const auto& line :
         non_empty_lines(quiet_git(environment, {"ls-files", "--others", "--exclude-standard"}))) {
        if (auto stripped = strip(line); !stripped.empty()) files.push_back(stripped);
    }
    return files;
}

std::string get_untracked_file_diff(const ComputingEnvironment& environment, const std::string& file_path,
                                    bool include_binary) {
    std::vector<std::string> arguments = {"diff", "--no-index"};
    if (include_binary) arguments.emplace_back("--binary");
    arguments.insert(arguments.end(), {"/dev/null", file_path});
    std::string diff = environment.run_git(arguments, {.is_checked = false, .is_stripped = false});
    if (diff.empty()) {
        std::vector<std::string> command = {"git"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        throw RunCommandError(command, "", "Unable to diff untracked file " + file_path, 1, std::nullopt);
    }
    return diff;
}

std::tuple<std::string, std::string, std::string> get_staged_unstaged_and_combined_diffs(
    const ComputingEnvironment& environment, const std::string& base_commit) {
    return {get_git_diff(environment, {.staged = true}), get_git_diff(environment),
            get_git_diff(environment, {.commit_hash = base_commit})};
}

std::vector<std::string> get_unmerged_blob_hashes(const ComputingEnvironment& environment) {
    return non_empty_lines(shell(environment, "git ls-files --unmerged | awk '{print $2}' | sort -u", false));
}

std::vector<std::string> get_staged_blob_hashes(const ComputingEnvironment& environment) {
    return non_empty_lines(shell(environment,
                                 "git diff --cached --name-only --diff-filter=ACMRT -z | "
                                 "xargs -0 -r git ls-files --stage -- | awk '{print $2}'"));
}

std::string get_blob_content_by_hash(const ComputingEnvironment& environment, const std::string& blob_hash) {
    return environment.run_git({"cat-file", "-p", blob_hash}, {.is_stripped = false});
}

std::map<std::string, std::string> get_unmerged_and_staged_blob_contents_by_hash(
    const ComputingEnvironment& environment) {
    std::set<std::string> hashes;
    for (auto& hash : get_unmerged_blob_hashes(environment)) hashes.insert(std::move(hash));
    for (auto& hash : get_staged_blob_hashes(environment)) hashes.insert(std::move(hash));
    std::vector<std::pair<std::string, std::future<std::string>>> reads;
    for (const auto& hash : hashes) {
        reads.emplace_back(hash, std::async(std::launch::async, [&environment, hash] {
                               return get_blob_content_by_hash(environment, hash);
                           }));
    }
    std::map<std::string, std::string> contents;
    for (auto& [hash, read] : reads) contents[hash] = read.get();
    return contents;
}

void write_blob_content(const ComputingEnvironment& environment, const std::string& blob_hash,
                        const std::string& blob_content) {
    const std::string path = "/tmp/" + blob_hash;
    environment.write_file(path, blob_content, {.mode = "wb"});
    std::string answer;
    try {
        answer = environment.run_git({"hash-object", "-w", path});
    } catch (...) {
        environment.delete_file(path);
        throw;
    }
    environment.delete_file(path);
    if (answer != blob_hash) throw AssertionError("Expected blob hash " + blob_hash + ", got " + answer);
}

void write_blob_content_by_hash(const ComputingEnvironment& environment,
                                const std::map<std::string, std::string>& blob_content_by_hash) {
    std::vector<std::future<void>> writes;
    for (const auto& [hash, content] : blob_content_by_hash) {
        writes.push_back(std::async(std::launch::async, [&environment, &hash = hash, &content = content] {
            write_blob_content(environment, hash, content);
        }));
    }
    for (auto& write : writes) write.get();
}

std::vector<std::string> get_modified_files_with_conflicts(const ComputingEnvironment& environment) {
    std::set<std::string> paths;
    for (const auto& arguments :
         {std::vector<std::string>{"diff", "--check", "--staged", "--full-index", "--binary"},
          std::vector<std::string>{"diff", "--check", "--full-index", "--binary"}}) {
        for (const auto& line : non_empty_lines(quiet_git(environment, arguments, false))) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            if (contains(std::string_view(line).substr(colon + 1), "leftover conflict marker")) {
                paths.insert(line.substr(0, colon));
            }
        }
    }
    return {paths.begin(), paths.end()};
}

std::vector<std::string> get_conflicted_pathnames(const ComputingEnvironment& environment) {
    return non_empty_lines(
        environment.run_git({"diff", "--full-index", "--binary", "--name-only", "--diff-filter=U"}));
}

std::map<std::string, std::string> get_conflicted_contents_by_path(const ComputingEnvironment& environment) {
    return contents_by_path(environment, get_conflicted_pathnames(environment));
}

std::vector<std::string> get_modified_pathnames(const ComputingEnvironment& environment) {
    return non_empty_lines(shell(environment, "git status --porcelain | awk '{print $2}'"));
}

std::map<std::string, std::string> get_modified_file_contents_by_path(
    const ComputingEnvironment& environment) {
    return contents_by_path(environment, get_modified_pathnames(environment));
}

std::string get_repo_url(const ComputingEnvironment& environment) {
    return normalize_repo_url(environment.run_git({"remote", "get-url", "origin"}));
}

}  // namespace drovanel
