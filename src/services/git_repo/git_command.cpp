#include "services/git_repo/git_command.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/process_errors.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/retry/retry.hpp"
#include "core/secrets/url_credentials.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment.hpp"

namespace drovanel {

GitCommandFailure::GitCommandFailure(const std::string& message, std::vector<std::string> command,
                                     std::optional<int> returncode, std::string stdout, std::string stderr,
                                     std::exception_ptr cause)
    : ExpectedError(message, std::move(cause)),
      command_(std::move(command)),
      returncode_(returncode),
      stdout_(std::move(stdout)),
      stderr_(std::move(stderr)) {}

bool GitCommandFailure::is_transient_git_failure(std::optional<int> /*returncode*/,
                                                 const std::string& /*stderr*/) {
    return true;
}

namespace git_command_detail {

std::string command_list_text(const std::vector<std::string>& command) {
    std::string out = "[";
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_literal(command[i]);
    }
    out += "]";
    return out;
}

void raise_for_exit(const std::vector<std::string>& command, int returncode, const std::string& stdout,
                    const std::string& stderr, bool is_checked, bool is_retry_safe) {
    if (!is_checked || returncode == 0) return;
    // A token in a remote's URL stays out of the text, in the command as in git's output.
    const std::string message = redact_url_credentials(fmt::format(
        "Error running git command: {}\nstdout: {}\nstderr: {}", command_list_text(command), stdout, stderr));
    if (is_retry_safe) throw RetriableGitCommandFailure(message, command, returncode, stdout, stderr);
    throw GitCommandFailure(message, command, returncode, stdout, stderr);
}

}  // namespace git_command_detail

std::string git_ssh_command() {
    return shell_quote((get_drovanel_folder() / "ssh" / "ssh").string());
}

ProcessEnv git_command_process_env() {
    ProcessEnv process_env = git_process_env();
    process_env["GIT_SSH_COMMAND"] = git_ssh_command();
    return process_env;
}

GitCommandResult git_retry(const std::function<GitCommandResult()>& attempt, std::string_view fn_name,
                           const GitSleeper& sleeper) {
    const RetryPolicy policy{
        .is_retried =
            [](const std::exception_ptr& failure) {
                const auto* retriable = exception_cast<RetriableGitCommandFailure>(failure);
                return retriable != nullptr && retriable->is_transient();
            },
        .max_attempts = kGitMaxAttempts,
        .wait = exponential_backoff(
            {.multiplier = 1, .min = std::chrono::seconds(1), .max = std::chrono::seconds(10)}),
        .before_sleep = log_before_sleep,
        .sleeper = sleeper,
    };
    return retry(policy, attempt, fn_name);
}

GitCommandResult run_git_command_local(ConcurrencyGroup& concurrency_group,
                                       const std::vector<std::string>& command,
                                       const GitCommandOptions& options) {
    return git_retry(
        [&]() -> GitCommandResult {
            FinishedProcess finished;
            try {
                finished =
                    concurrency_group.run_process_to_completion(command, {.is_checked = false,
                                                                          .timeout = options.timeout,
                                                                          .cwd = options.cwd,
                                                                          .env = git_command_process_env()});
            } catch (const ProcessSetupError& setup_error) {
                throw GitCommandFailure(redact_url_credentials(fmt::format(
                                            "Failed to start git command: {}\nstdout: {}\nstderr: {}",
                                            git_command_detail::command_list_text(command),
                                            setup_error.stdout(), setup_error.stderr())),
                                        command, std::nullopt, setup_error.stdout(), setup_error.stderr(),
                                        std::current_exception());
            }
            const int returncode = finished.returncode.value_or(-1);
            git_command_detail::raise_for_exit(command, returncode, finished.stdout, finished.stderr,
                                               options.is_checked, options.is_retry_safe);
            return {returncode, std::move(finished.stdout), std::move(finished.stderr)};
        },
        "run_git_command_local", options.sleeper);
}

std::map<std::string, Secret> git_environment_variables(std::map<std::string, Secret> secrets) {
    // Ours win, as in local runs: the outcome is classified from git's English messages.
    secrets.insert_or_assign("LC_ALL", Secret("C"));
    secrets.insert_or_assign("LANGUAGE", Secret("C"));
    return secrets;
}

GitCommandResult run_git_command_in_environment(Environment& environment,
                                                const std::vector<std::string>& command,
                                                const GitEnvironmentCommandOptions& options) {
    return git_retry(
        [&]() -> GitCommandResult {
            const std::shared_ptr<RunningProcess> process = environment.run_process_in_background(
                command, {.cwd = options.cwd, .secrets = git_environment_variables(options.secrets)});
            std::string stdout;
            std::string stderr;
            try {
                std::tie(stdout, stderr) = process->wait_and_read(options.timeout);
            } catch (const ProcessWaitTimeoutError&) {
                // A git left running past its time-out would hold the repository's locks.
                try {
                    process->terminate();
                } catch (const std::exception&) {
                    log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                                  "Failed to end a timed-out git command");
                }
                throw;
            }
            const std::optional<int> returncode = process->returncode();
            if (!returncode) {
                throw AssertionError(
                    redact_url_credentials(fmt::format("git command ended without an exit code: {}",
                                                       git_command_detail::command_list_text(command))));
            }
            git_command_detail::raise_for_exit(command, *returncode, stdout, stderr, options.is_checked,
                                               options.is_retry_safe);
            return {*returncode, std::move(stdout), std::move(stderr)};
        },
        "run_git_command_in_environment", options.sleeper);
}

}  // namespace drovanel
