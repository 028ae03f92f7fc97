#include "services/git_repo/default_git_repo_service.hpp"

#include "core/errors/assertion_error.hpp"

namespace drovanel {

namespace {

constexpr std::string_view kFileUrlScheme = "file://";

}  // namespace

std::filesystem::path get_local_repo_path(const GitRepoProject& project) {
    const std::optional<std::string>& url = project.user_git_repo_url;
    if (!url || !url->starts_with(kFileUrlScheme))
        throw AssertionError("Only local git repositories are supported");
    return url->substr(kFileUrlScheme.size());
}

void DefaultGitRepoService::with_local_read_repo(const GitRepoProject& project,
                                                 const std::function<void(ReadOnlyGitRepo&)>& body) {
    const std::lock_guard lock(project_locks_.lock_for(project.object_id));
    LocalReadOnlyGitRepo repo(get_local_repo_path(project), concurrency_group());
    body(repo);
}

bool DefaultGitRepoService::try_with_local_read_repo(const GitRepoProject& project,
                                                     const std::function<void(ReadOnlyGitRepo&)>& body) {
    const std::unique_lock lock(project_locks_.lock_for(project.object_id), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    LocalReadOnlyGitRepo repo(get_local_repo_path(project), concurrency_group());
    body(repo);
    return true;
}

void DefaultGitRepoService::with_local_write_repo(const GitRepoProject& project,
                                                  const std::function<void(WritableGitRepo&)>& body) {
    const std::lock_guard lock(project_locks_.lock_for(project.object_id));
    LocalWritableGitRepo repo(get_local_repo_path(project), concurrency_group());
    body(repo);
}

}  // namespace drovanel
