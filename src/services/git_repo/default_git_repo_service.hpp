#pragma once

// The git repository service: one plain lock per project serialises this process's users of a
// project's local repository (the user's own git still runs beside it).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/ids/object_ids.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/git_repo/remote_git_repos.hpp"

namespace drovanel {

// One plain mutex per key, made on first use and never removed. The guard is held only while a
// mutex is looked up or made, so different keys never wait for each other.
template <class Key>
class KeyedLocks {
  public:
    std::mutex& lock_for(const Key& key) {
        const std::lock_guard guard(guard_);
        std::unique_ptr<std::mutex>& lock = locks_[key];
        if (!lock) lock = std::make_unique<std::mutex>();
        return *lock;
    }

  private:
    std::mutex guard_;
    std::map<Key, std::unique_ptr<std::mutex>> locks_;
};

// The repository folder of a project: its "file://" URL without the scheme. AssertionError
// "Only local git repositories are supported" for anything else.
std::filesystem::path get_local_repo_path(const GitRepoProject& project);

class DefaultGitRepoService : public GitRepoService {
  public:
    using GitRepoService::GitRepoService;

    // A read handle on the task's copy inside its environment, held under the task's lock for the
    // body's whole run (not re-entrant either).
    template <class Body>
    decltype(auto) open_remote_agent_git_repo_for_read(const TaskID& task_id, Environment& environment,
                                                       Body&& body) {
        const std::lock_guard lock(task_locks_.lock_for(task_id));
        RemoteReadOnlyGitRepo repo(environment);
        return std::forward<Body>(body)(repo);
    }

  protected:
    void with_local_read_repo(const GitRepoProject& project,
                              const std::function<void(ReadOnlyGitRepo&)>& body) override;
    void with_local_write_repo(const GitRepoProject& project,
                               const std::function<void(WritableGitRepo&)>& body) override;
    bool try_with_local_read_repo(const GitRepoProject& project,
                                  const std::function<void(ReadOnlyGitRepo&)>& body) override;

  private:
    KeyedLocks<ProjectID> project_locks_;
    // For the handles on a task's copy inside its environment.
    KeyedLocks<TaskID> task_locks_;
};

}  // namespace drovanel
