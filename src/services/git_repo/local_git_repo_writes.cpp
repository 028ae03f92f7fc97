#include <filesystem>

#include "core/log/log.hpp"
#include "core/processes/process_errors.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/local_git_repos.hpp"

namespace drovanel {

namespace {

// One checked git process of the group in the folder; not through the git runner: the folder
// is no repository yet.
void run_plain_git(ConcurrencyGroup& concurrency_group, const std::filesystem::path& folder,
                   std::vector<std::string> command) {
    concurrency_group.run_process_to_completion(std::move(command),
                                                {.cwd = folder, .env = git_command_process_env()});
}

}  // namespace

LocalWritableGitRepo LocalWritableGitRepo::from_new_repository(const std::filesystem::path& repo_path,
                                                               ConcurrencyGroup& concurrency_group,
                                                               const std::optional<std::string>& user_email,
                                                               const std::optional<std::string>& user_name) {
    const std::string repo_url = "file://" + repo_path.string();
    if (std::filesystem::exists(repo_path / ".git")) {
        throw GitRepoError("Directory is already a git repository: " + repo_path.string(),
                           {.operation = "init", .repo_url = repo_url, .stderr = ""});
    }
    if (!std::filesystem::exists(repo_path)) {
        throw GitRepoError("Directory does not exist: " + repo_path.string(),
                           {.operation = "init", .stderr = ""});
    }
    try {
        run_plain_git(concurrency_group, repo_path, {"git", "init"});
    } catch (const ProcessError& failure) {
        throw GitRepoError("Failed to initialize git repository",
                           {.operation = "init",
                            .repo_url = repo_url,
                            .exit_code = failure.returncode(),
                            .stderr = failure.stderr()},
                           std::current_exception());
    }
    log::debug("Initialized git repository at: {}", repo_path.string());
    if (user_email && user_name) {
        try {
            run_plain_git(concurrency_group, repo_path, {"git", "config", "user.email", *user_email});
            run_plain_git(concurrency_group, repo_path, {"git", "config", "user.name", *user_name});
        } catch (const ProcessError& failure) {
            throw GitRepoError("Failed to configure git user",
                               {.operation = "config",
                                .repo_url = repo_url,
                                .exit_code = failure.returncode(),
                                .stderr = failure.stderr()},
                               std::current_exception());
        }
        log::debug("Configured git user.email={} user.name={}", *user_email, *user_name);
    }
    return LocalWritableGitRepo(repo_path, concurrency_group);
}

void LocalWritableGitRepo::stage_all_files() const {
    run_git({"add", "-A"});
    log::debug("Staged all files in repository");
}

std::string LocalWritableGitRepo::create_commit(const std::string& message, bool allow_empty) const {
    std::vector<std::string> args{"commit", "-m", message};
    if (allow_empty) args.emplace_back("--allow-empty");
    run_git(args);
    std::string commit_hash = get_current_commit_hash();
    log::debug("Created commit: {} ({})", commit_hash, message);
    return commit_hash;
}

}  // namespace drovanel
