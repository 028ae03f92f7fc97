#include "core/git/computing_environment.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace git_detail {

const std::string& checked_hash(const std::string& hash) {
    if (hash.size() != 40) throw AssertionError("Expected 40-character git hash, got " + hash);
    return hash;
}

bool is_git_lock_failure(const RunCommandError& error) {
    const std::string_view text = error.what();
    return text.find("fatal: Unable to create") != std::string_view::npos &&
           text.find(".git/index.lock': File exists") != std::string_view::npos;
}

}  // namespace git_detail

RunCommandError::RunCommandError(std::vector<std::string> command, std::string stdout, std::string stderr,
                                 int returncode, std::optional<std::filesystem::path> cwd)
    : ProcessError(std::move(command), std::move(stdout), std::move(stderr), returncode),
      cwd_(std::move(cwd)) {
    text_ = http::redact_url_credentials(
        fmt::format("Command `{}` returned non-zero exit status {}.\nOutput: {}\nError: {}\nCWD: {}",
                    shell_join(this->command()), returncode, this->stdout(), this->stderr(),
                    cwd_ ? cwd_->string() : std::string("None")));
}

std::string run_command_with_retry_on_git_lock_error(const ComputingEnvironment& computing_environment,
                                                     const std::vector<std::string>& command, bool check,
                                                     bool is_error_logged,
                                                     const std::optional<std::filesystem::path>& cwd,
                                                     std::chrono::milliseconds retry_pause) {
    for (int attempt = 0;; ++attempt) {
        const bool is_last_attempt = attempt == kGitLockRetries;
        try {
            return computing_environment.run_command(
                command,
                {.is_checked = check, .cwd = cwd, .is_error_logged = is_error_logged && is_last_attempt});
        } catch (const RunCommandError& error) {
            if (is_last_attempt || !git_detail::is_git_lock_failure(error)) throw;
        }
        std::this_thread::sleep_for(retry_pause);
    }
}

std::string get_head_hash(const ComputingEnvironment& computing_environment) {
    return git_detail::checked_hash(computing_environment.run_git({"rev-parse", "HEAD"}));
}

bool is_repo_dirty(const ComputingEnvironment& computing_environment, bool is_untracked_considered) {
    std::vector<std::string> arguments = {"status", "--porcelain"};
    if (!is_untracked_considered) arguments.emplace_back("--untracked-files=no");
    return !computing_environment.run_git(arguments).empty();
}

void assert_repo_is_clean(const ComputingEnvironment& computing_environment) {
    if (is_repo_dirty(computing_environment)) {
        throw AssertionError(
            "You have untracked files. Please address them before using this script (this is to prevent "
            "accidentally adding large files unintentionally)");
    }
}

std::string make_commit(const ComputingEnvironment& computing_environment, std::string_view commit_message,
                        bool allow_empty, bool amend, const std::optional<CommitTime>& commit_time) {
    const std::string message = git_detail::strip(commit_message).empty() ? "No commit message provided"
                                                                          : std::string(commit_message);
    CommitTimestamp timestamp;
    if (!commit_time) {
        const std::string now = format_iso8601(get_current_time());
        timestamp = {now, now};
    } else if (const auto* time = std::get_if<Timestamp>(&*commit_time)) {
        timestamp = {format_iso8601(*time), format_iso8601(*time)};
    } else if (const auto* given = std::get_if<CommitTimestamp>(&*commit_time)) {
        timestamp = *given;
    } else {
        const auto& text = std::get<std::string>(*commit_time);
        timestamp = {text, text};
    }
    // The values are quoted for the shell like every other value placed into the line.
    const std::string dated_commit =
        fmt::format("GIT_AUTHOR_DATE={} GIT_COMMITTER_DATE={} git commit", shell_quote(timestamp.author_ts),
                    shell_quote(timestamp.committer_ts));
    const std::string quoted_message = shell_quote(message);
    std::string bash_command;
    if (allow_empty || amend) {
        bash_command = fmt::format("git add . && {}{} --allow-empty -m {} > /dev/null && git rev-parse HEAD",
                                   dated_commit, amend ? " --amend" : "", quoted_message);
    } else {
        bash_command = fmt::format(
            "git add . && if git status | grep -q 'nothing to commit'; then echo 'No changes to commit'; "
            "else {} -m {} > /dev/null && git rev-parse HEAD; fi",
            dated_commit, quoted_message);
    }
    const std::string answer = log::section(
        "committing changes with message: '" + quoted_message + "'",
        [&] {
            return run_command_with_retry_on_git_lock_error(computing_environment,
                                                            {"bash", "-c", bash_command});
        },
        log::kDebug);
    if (answer.find("No changes to commit") != std::string::npos) {
        throw FailedToMakeCommitError(fmt::format("Failed to make commit with message: {}. bash_command={}",
                                                  quoted_message, quoted_literal(bash_command)));
    }
    return git_detail::checked_hash(git_detail::strip(answer));
}

}  // namespace drovanel
