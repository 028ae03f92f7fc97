#include "services/git_repo/git_repo_writes.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/log/log.hpp"
#include "core/processes/process_errors.hpp"
#include "core/secrets/url_credentials.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/git_repos.hpp"

namespace drovanel {

namespace {

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has_line_starting_with(std::string_view text, std::string_view prefix) {
    const auto lines = text_lines(text);
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string_view line) { return line.starts_with(prefix); });
}

std::string lower_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The arguments as texts and logs show them: a token in a remote's URL left out.
std::string joined_args(const std::vector<std::string>& args) {
    return redact_url_credentials(fmt::format("{}", fmt::join(args, " ")));
}

// Git takes an argument that starts with "-" as an option wherever it stands: a remote named
// "--upload-pack=<command>" would run that command. No remote, branch, tag or ref we are handed may
// start with one (git refuses such ref names anyway).
const std::string& not_an_option(const std::string& value, std::string_view what) {
    if (value.starts_with('-'))
        throw AssertionError(fmt::format("Refusing a {} that starts with '-': '{}'", what, value));
    return value;
}

// Both outputs of a failed merge or pull: git reports a conflict on standard output and a refusal on
// standard error. They arrive through separate pipes, so their order is git's known one: a merge
// reports before it refuses; a pull reports its fetch (on standard error) before the merge.
std::string merge_failure_output(const GitRepoError& failure, bool is_pull) {
    const std::string error_output = failure.stderr().value_or("");
    std::string output;
    if (const auto* command = exception_cast<GitCommandFailure>(failure.cause())) {
        output = command->stdout();
    } else if (const auto* process = exception_cast<ProcessError>(failure.cause())) {
        output = process->stdout();
    }
    const std::string& first = is_pull ? error_output : output;
    const std::string& second = is_pull ? output : error_output;
    if (first.empty() || second.empty()) return first + second;
    return first + (first.ends_with('\n') ? "" : "\n") + second;
}

GitRepoMergeResult merge_success(std::string output) {
    const bool was_up_to_date = git_detail::strip(output) == "Already up to date.";
    return {.is_merged = true, .was_up_to_date = was_up_to_date, .raw_output = std::move(output)};
}

}  // namespace

bool is_pushable_ref(std::string_view ref) {
    const std::string stripped = git_detail::strip(ref);
    return !stripped.empty() && stripped.find(':') == std::string::npos && !stripped.starts_with('+');
}

std::vector<std::string> push_ref_arguments(const std::string& remote, const std::string& local_ref,
                                            const std::string& remote_ref, bool is_forced) {
    for (const std::string* ref : {&remote_ref, &local_ref}) {
        if (!is_pushable_ref(*ref))
            throw AssertionError(fmt::format("Not a ref that can be pushed: '{}'", *ref));
    }
    std::vector<std::string> args{"push", "--no-verify"};
    if (is_forced) args.emplace_back("--force");
    args.push_back(not_an_option(remote, "remote"));
    args.push_back(local_ref + ":" + remote_ref);
    return args;
}

std::optional<std::string> find_stash_with_message(std::string_view stash_list, std::string_view message) {
    for (std::string_view line : text_lines(stash_list)) {
        const std::size_t after_ref = line.find(": ");
        if (after_ref == std::string_view::npos) continue;
        const std::size_t after_branch = line.find(": ", after_ref + 2);
        if (after_branch == std::string_view::npos) continue;
        if (line.substr(after_branch + 2) == message) return std::string(line.substr(0, line.find(':')));
    }
    return std::nullopt;
}

void WritableGitRepo::fetch_remote_branch_into_local(const std::string& local_branch,
                                                     const std::string& remote,
                                                     const std::string& remote_branch,
                                                     const GitFetchOptions& options) const {
    log::debug("Attempting to fetch the branch {} from {} onto {} (force={}, dry-run={}, update-head-ok={})",
               remote_branch, redact_url_credentials(remote), local_branch, options.force, options.dry_run,
               options.dangerously_update_head_ok);
    std::vector<std::string> args{"fetch", not_an_option(remote, "remote"),
                                  "refs/heads/" + remote_branch + ":refs/heads/" + local_branch,
                                  "--show-forced-updates", "--no-tags"};
    if (options.dry_run) args.emplace_back("--dry-run");
    if (options.force) args.emplace_back("--force");
    if (options.dangerously_update_head_ok) args.emplace_back("--update-head-ok");
    try {
        run_git(args);
    } catch (const GitRepoError& failure) {
        log::debug("Fetch failed with exit code {}; {} (full command: {})",
                   failure.exit_code() ? std::to_string(*failure.exit_code()) : "None", failure.what(),
                   joined_args(args));
        throw;
    }
    log::debug("Git fetch successful ({})", joined_args(args));
}

bool WritableGitRepo::maybe_fetch_remote_branch_into_local(const std::string& local_branch,
                                                           const std::string& remote,
                                                           const std::string& remote_branch,
                                                           const GitFetchOptions& options) const {
    try {
        fetch_remote_branch_into_local(local_branch, remote, remote_branch, options);
        return true;
    } catch (const GitRepoError& failure) {
        if (failure.exit_code() == 1) return false;
        throw;
    }
}

GitRepoMergeResult WritableGitRepo::merge_from_ref(const std::string& ref,
                                                   const std::optional<std::string>& commit_message) const {
    log::debug("Merging from ref {} onto local branch (message={})", ref, commit_message.value_or("None"));
    std::vector<std::string> args{"merge", "--commit", "--ff", "--no-edit", "--stat"};
    if (commit_message && !commit_message->empty()) args.insert(args.end(), {"-m", *commit_message});
    args.push_back(not_an_option(ref, "ref"));
    try {
        return merge_success(run_git(args));
    } catch (const GitRepoError& failure) {
        // Only a failing abort could raise here, and none is asked for.
        return *classify_merge_failure(failure, false, false, false);
    }
}

GitRepoMergeResult WritableGitRepo::pull_from_remote(const std::string& remote,
                                                     const std::string& remote_branch,
                                                     const GitPullOptions& options) const {
    log::debug(
        "Pulling a remote branch {} from {} onto local branch (should_abort_on_conflict={}, "
        "is_fast_forward_only={}, assert_local_branch_equals_to={})",
        remote_branch, redact_url_credentials(remote), options.should_abort_on_conflict,
        options.is_fast_forward_only, options.assert_local_branch_equals_to.value_or("None"));
    std::vector<std::string> args{"pull", not_an_option(remote, "remote"), "refs/heads/" + remote_branch,
                                  "--no-rebase", "--no-tags"};
    if (options.is_fast_forward_only) args.emplace_back("--ff-only");
    if (options.assert_local_branch_equals_to) {
        // Merging into a branch the caller did not mean would land its work in the wrong place.
        std::string current = get_current_git_branch();
        if (current != *options.assert_local_branch_equals_to) {
            throw GitRepoError(
                fmt::format("Refusing to pull onto branch {}: expected branch {}", current,
                            *options.assert_local_branch_equals_to),
                {.operation = joined_args(args), .repo_url = get_repo_url(), .branch_name = current});
        }
    }
    try {
        std::string output = run_git(args);
        log::debug("Git pull successful ({}). Output: {}", joined_args(args), redact_url_credentials(output));
        return merge_success(std::move(output));
    } catch (const GitRepoError& failure) {
        if (auto result = classify_merge_failure(failure, options.is_fast_forward_only,
                                                 options.should_abort_on_conflict, true)) {
            return std::move(*result);
        }
        throw;
    }
}

std::optional<GitRepoMergeResult> WritableGitRepo::classify_merge_failure(const GitRepoError& failure,
                                                                          bool is_fast_forward_only,
                                                                          bool should_abort_on_conflict,
                                                                          bool is_pull) const {
    // Outcomes are read from standard error; the raw output keeps both.
    const std::string error_output = failure.stderr().value_or("");
    std::string raw_output = merge_failure_output(failure, is_pull);
    const bool is_fast_forward_refused =
        has_line_starting_with(error_output, "fatal: Not possible to fast-forward");
    if (is_fast_forward_only && failure.exit_code() == 128 && is_fast_forward_refused) {
        return GitRepoMergeResult{.is_merged = false, .raw_output = std::move(raw_output)};
    }
    const auto lines = text_lines(error_output);
    if (std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
            return line.starts_with("error:") &&
                   line.find("files would be overwritten") != std::string_view::npos;
        })) {
        return GitRepoMergeResult{.is_merged = false,
                                  .is_stopped_by_uncommitted_changes = true,
                                  .raw_output = std::move(raw_output)};
    }
    if (is_merge_in_progress()) {
        if (!should_abort_on_conflict)
            return GitRepoMergeResult{.is_merged = false, .raw_output = std::move(raw_output)};
        log::debug("Attempting to abort the merge operation");
        const std::string abort_output = run_git({"merge", "--abort"});
        return GitRepoMergeResult{
            .is_merged = false, .is_aborted = true, .raw_output = raw_output + "\n\n" + abort_output};
    }
    // Nothing conflicted. A pull that failed for another reason (an unknown branch, an unreachable
    // remote) reports that reason; only git's own fast-forward refusal (the user's merge.ff=only) is
    // an outcome.
    if (!is_fast_forward_only && (!is_pull || is_fast_forward_refused)) {
        return GitRepoMergeResult{.is_merged = false, .raw_output = std::move(raw_output)};
    }
    return std::nullopt;
}

bool WritableGitRepo::ensure_local_branch_has_remote_branch_ref(const std::string& remote_repo,
                                                                const std::string& remote_branch) const {
    if (is_branch_ref(remote_branch)) return true;
    return maybe_fetch_remote_branch_into_local(remote_branch, remote_repo, remote_branch);
}

bool WritableGitRepo::create_git_stash(const std::string& stash_message) const {
    log::debug("Stashing tracked changes...");
    const std::string output = run_git({"stash", "push", "-m", stash_message});
    const bool has_stash = output.find("No local changes") == std::string::npos;
    log::info("Stash result - Has stash: {}", has_stash);
    return has_stash;
}

void WritableGitRepo::restore_git_stash(const std::string& stash_message) const {
    log::debug("Restoring stashed changes with message: {}", stash_message);
    const std::string stashes = run_git({"stash", "list"});
    if (git_detail::strip(stashes).empty()) {
        throw GitRepoError(
            "No stashes found: cannot restore stash with message '" + stash_message + "'",
            {.operation = "stash_pop", .repo_url = get_repo_url(), .stderr = "No stashes exist"});
    }
    // An exact match: "task-1" must never pop the stash of "task-12".
    const std::optional<std::string> reference = find_stash_with_message(stashes, stash_message);
    if (!reference) {
        throw GitRepoError("Could not find stash with message '" + stash_message + "'",
                           {.operation = "stash_pop",
                            .repo_url = get_repo_url(),
                            .stderr = "Available stashes:\n" + stashes});
    }
    log::debug("Found stash to restore: {}", *reference);
    run_git({"stash", "pop", *reference});
}

void WritableGitRepo::git_checkout_branch(const std::string& branch_name) const {
    log::debug("Checking out task branch: {}", branch_name);
    // "--" ends the revisions: a name that is no branch fails instead of being taken as a path,
    // whose uncommitted changes git would otherwise restore away.
    run_git({"checkout", not_an_option(branch_name, "branch"), "--"});
}

void WritableGitRepo::reset_working_directory() const {
    log::debug("Cleaning up uncommitted changes...");
    run_git({"reset", "--hard", "HEAD"});
    log::info("Reset staged/modified files");
    run_git({"clean", "-fd"});
    log::debug("Removed untracked files and directories");
}

bool WritableGitRepo::delete_tag(const std::string& tag_name) const {
    try {
        run_git({"tag", "-d", not_an_option(tag_name, "tag")});
    } catch (const GitRepoError& failure) {
        if (lower_text(failure.stderr().value_or("")).find("not found") == std::string::npos) throw;
        log::debug("couldn't delete tag {}: does not exist", tag_name);
        return false;
    }
    log::debug("deleted tag: {}", tag_name);
    return true;
}

void WritableGitRepo::create_branch(const std::string& branch_name,
                                    const std::optional<std::string>& start_point) const {
    std::vector<std::string> args{"branch", not_an_option(branch_name, "branch")};
    const bool has_start_point = start_point && !start_point->empty();
    if (has_start_point) args.push_back(not_an_option(*start_point, "start point"));
    run_git(args);
    log::debug("Created branch '{}' at {}", branch_name, has_start_point ? *start_point : "HEAD");
}

}  // namespace drovanel
