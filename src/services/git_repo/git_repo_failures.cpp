#include "services/git_repo/git_repo_failures.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/platform_errors.hpp"
#include "core/git/git.hpp"
#include "core/processes/process_errors.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/git_repo_types.hpp"

namespace drovanel {

namespace {

constexpr std::string_view kEmptyRepositoryStderr = "unknown revision or path not in the working tree";

}  // namespace

std::string run_git_for_repo(const std::vector<std::string>& args, const GitRepoRunner& runner) {
    std::exception_ptr failure;
    std::optional<int> exit_code;
    std::string failure_stderr;
    try {
        return runner.run(args);
    } catch (const FileNotFoundError&) {
        throw;
    } catch (const GitCommandFailure& command_failure) {
        failure = std::current_exception();
        exit_code = command_failure.returncode();
        failure_stderr = command_failure.stderr();
    } catch (const ProcessError& process_error) {
        failure = std::current_exception();
        exit_code = process_error.returncode();
        failure_stderr = process_error.stderr();
    }
    std::string message = "Git command failed";
    std::optional<std::string> branch;
    try {
        branch = git_detail::strip(runner.run({"rev-parse", "--abbrev-ref", "HEAD"}));
    } catch (const FileNotFoundError&) {
        throw;
    } catch (const std::exception& lookup_error) {
        const auto* lookup_failure = dynamic_cast<const GitCommandFailure*>(&lookup_error);
        if (lookup_failure != nullptr && !lookup_failure->returncode() &&
            runner.on_branch_lookup_not_started) {
            runner.on_branch_lookup_not_started(failure);
        }
        if (lookup_failure != nullptr && failure_stderr.find(kEmptyRepositoryStderr) != std::string::npos) {
            message += " (repository appears to be empty, no commits yet)";
        } else {
            message += fmt::format(" (failed to get current branch name for error reporting: {})",
                                   exception_text(failure));
        }
    }
    std::optional<std::string> repo_url;
    try {
        repo_url = runner.repo_url();
    } catch (const NotImplementedError&) {
        // An environment without a repository URL: the git failure is still the news.
    }
    throw GitRepoError(message,
                       {.operation = fmt::format("{}", fmt::join(args, " ")),
                        .repo_url = std::move(repo_url),
                        .branch_name = std::move(branch),
                        .exit_code = exit_code,
                        .stderr = std::move(failure_stderr)},
                       failure);
}

}  // namespace drovanel
