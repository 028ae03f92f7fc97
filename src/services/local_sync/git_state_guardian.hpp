#pragma once

// Keeps the file-tree sync from running while either repository is in a git state in which moving
// files would do harm: an operation in progress in the user's repository, a detached head, or either
// side off the task's branch. Each such state is a pause notice; the user resolves it and syncing
// resumes by itself.
//
//   auto guardian = LocalSyncGitStateGuardian::build(user_repo, agent_repo, "feature/x");
//   guardian->validate_state_is_acceptable();   // NewNoticesInSyncHandlingError when it is not

#include <memory>
#include <string>
#include <string_view>

#include "services/git_repo/git_repos.hpp"
#include "services/local_sync/local_sync_errors.hpp"

namespace drovanel {

inline constexpr std::string_view kLocalGitStateGuardianTag = "local_git_state_guardian";

class LocalSyncGitStateGuardian {
  public:
    static std::shared_ptr<LocalSyncGitStateGuardian> build(std::shared_ptr<const ReadOnlyGitRepo> user_repo,
                                                            std::shared_ptr<const ReadOnlyGitRepo> agent_repo,
                                                            std::string branch_name);
    virtual ~LocalSyncGitStateGuardian() = default;
    LocalSyncGitStateGuardian(const LocalSyncGitStateGuardian&) = delete;
    LocalSyncGitStateGuardian& operator=(const LocalSyncGitStateGuardian&) = delete;

    std::string_view tag() const { return kLocalGitStateGuardianTag; }
    const ReadOnlyGitRepo& user_repo() const { return *user_repo_; }
    const ReadOnlyGitRepo& agent_repo() const { return *agent_repo_; }
    const std::string& branch_name() const { return branch_name_; }

    // One pause notice per blocker found, in the order checked; none when syncing is safe.
    virtual NoticeTuple get_notices() const;
    // NewNoticesInSyncHandlingError with the notices, when there are any.
    void validate_state_is_acceptable() const;

  protected:
    LocalSyncGitStateGuardian(std::shared_ptr<const ReadOnlyGitRepo> user_repo,
                              std::shared_ptr<const ReadOnlyGitRepo> agent_repo, std::string branch_name);

  private:
    std::shared_ptr<const ReadOnlyGitRepo> user_repo_;
    std::shared_ptr<const ReadOnlyGitRepo> agent_repo_;
    std::string branch_name_;
};

}  // namespace drovanel
