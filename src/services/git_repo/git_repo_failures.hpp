#pragma once

// How a repository handle turns a failed git run into GitRepoError: the failure's exit code and
// standard error, and the branch checked out at the time when it can be read.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drovanel {

struct GitRepoRunner {
    // git's standard output for these arguments ("git" not included); failures as the runner raises
    // them (GitCommandFailure, ProcessError, the environment's own errors).
    std::function<std::string(const std::vector<std::string>&)> run;
    // The handle's URL, asked only once a failure is reported.
    std::function<std::string()> repo_url;
    // Called with the command's failure when even the branch lookup could not start; may raise
    // something more telling (the local handle's missing folder).
    std::function<void(const std::exception_ptr&)> on_branch_lookup_not_started;
};

// `runner.run(args)`. A GitCommandFailure or ProcessError becomes GitRepoError "Git command failed"
// with the operation, the branch (absent when it cannot be read, the reason appended to the
// message), the URL, the exit code and standard error, caused by the failure. A file-not-found
// error, from the command or the branch lookup, passes through unchanged.
std::string run_git_for_repo(const std::vector<std::string>& args, const GitRepoRunner& runner);

}  // namespace drovanel
