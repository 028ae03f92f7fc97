#pragma once

// git run as one argument vector on this machine or inside an environment, with one retry policy
// and one error family.
//
//   auto [code, out, err] = run_git_command_local(group, {"git", "status"}, {.cwd = repo});
//   run_git_command_in_environment(environment, {"git", "push", url}, {.secrets = {{"TOKEN", token}}});
//
// Every run gets the C locale (outcomes are classified from git's English messages). Local runs
// also get GIT_SSH_COMMAND naming our own ssh client, shell-quoted because git splits it as a shell
// line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/processes/local_command.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel {

class Environment;

class GitCommandFailure : public ExpectedError {
  public:
    GitCommandFailure(const std::string& message, std::vector<std::string> command,
                      std::optional<int> returncode, std::string stdout, std::string stderr,
                      std::exception_ptr cause = nullptr);

    const std::vector<std::string>& command() const { return command_; }
    std::optional<int> returncode() const { return returncode_; }
    const std::string& stdout() const { return stdout_; }
    const std::string& stderr() const { return stderr_; }
    // Every failure counts as transient; what decides a retry is the class the caller chose.
    bool is_transient() const { return is_transient_git_failure(returncode_, stderr_); }

    static bool is_transient_git_failure(std::optional<int> returncode, const std::string& stderr);

  private:
    std::vector<std::string> command_;
    std::optional<int> returncode_;
    std::string stdout_;
    std::string stderr_;
};

// Raised instead of its base when the caller declared the command safe to repeat.
class RetriableGitCommandFailure : public GitCommandFailure {
  public:
    using GitCommandFailure::GitCommandFailure;
};

using GitSleeper = std::function<void(std::chrono::duration<double>)>;

// (exit code, standard output, standard error)
using GitCommandResult = std::tuple<int, std::string, std::string>;

// The shared fields come first, in the order of LocalCommandOptions.
struct GitCommandOptions {
    // A non-zero exit code raises; otherwise every exit code is returned.
    bool is_checked = true;
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    // Only a command that cannot have taken effect twice (a read, a fetch) may be repeated: a commit,
    // push or merge that failed ambiguously is never run again.
    bool is_retry_safe = true;
    // Blocks for a wait between attempts; none: the calling thread sleeps.
    GitSleeper sleeper;
};

// The same inside an environment.
struct GitEnvironmentCommandOptions {
    bool is_checked = true;
    // For the wait on the process; running past it ends the git and raises ProcessWaitTimeoutError,
    // unretried.
    std::optional<Seconds> timeout;
    // Inside the environment. None: the environment's default.
    std::optional<std::string> cwd;
    // Reach git as environment variables: never on its command line, so never in an error text.
    std::map<std::string, Secret> secrets;
    bool is_retry_safe = true;
    GitSleeper sleeper;
};

inline constexpr int kGitMaxAttempts = 3;

// `command` is the whole vector, "git" first.
GitCommandResult run_git_command_local(ConcurrencyGroup& concurrency_group,
                                       const std::vector<std::string>& command,
                                       const GitCommandOptions& options = {});

// `command` is the whole vector, "git" first. Failures of the environment itself (stopped, gone,
// unreachable) pass through unchanged and are never retried.
GitCommandResult run_git_command_in_environment(Environment& environment,
                                                const std::vector<std::string>& command,
                                                const GitEnvironmentCommandOptions& options = {});

// Runs `attempt` until it returns, repeating only RetriableGitCommandFailure (at most 3 attempts,
// waits of 1 s then 2 s, a debug log line before each); the last failure leaves as it is.
GitCommandResult git_retry(const std::function<GitCommandResult()>& attempt, std::string_view fn_name,
                           const GitSleeper& sleeper = nullptr);

// The environment of every local git run: ours, the C locale, our ssh client.
ProcessEnv git_command_process_env();
// The variables of a git run inside an environment: the caller's secrets and the C locale.
std::map<std::string, Secret> git_environment_variables(std::map<std::string, Secret> secrets);
// The value of GIT_SSH_COMMAND: the shell-quoted path of the packaged ssh client in the data folder.
std::string git_ssh_command();

namespace git_command_detail {

// "['git', 'status']": the command as the error texts write it.
std::string command_list_text(const std::vector<std::string>& command);
// Raises the failure of a finished run when it must (a non-zero exit with `is_checked`).
void raise_for_exit(const std::vector<std::string>& command, int returncode, const std::string& stdout,
                    const std::string& stderr, bool is_checked, bool is_retry_safe);

}  // namespace git_command_detail

}  // namespace drovanel
