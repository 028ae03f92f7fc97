#include "services/local_sync/git_state_guardian.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace drovanel {

std::shared_ptr<LocalSyncGitStateGuardian> LocalSyncGitStateGuardian::build(
    std::shared_ptr<const ReadOnlyGitRepo> user_repo, std::shared_ptr<const ReadOnlyGitRepo> agent_repo,
    std::string branch_name) {
    return std::shared_ptr<LocalSyncGitStateGuardian>(
        new LocalSyncGitStateGuardian(std::move(user_repo), std::move(agent_repo), std::move(branch_name)));
}

LocalSyncGitStateGuardian::LocalSyncGitStateGuardian(std::shared_ptr<const ReadOnlyGitRepo> user_repo,
                                                     std::shared_ptr<const ReadOnlyGitRepo> agent_repo,
                                                     std::string branch_name)
    : user_repo_(std::move(user_repo)),
      agent_repo_(std::move(agent_repo)),
      branch_name_(std::move(branch_name)) {}

NoticeTuple LocalSyncGitStateGuardian::get_notices() const {
    std::vector<std::string> blockers;
    if (user_repo_->is_rebase_in_progress())
        blockers.emplace_back("rebase is in progress (finish or abort to resume)");
    if (user_repo_->is_merge_in_progress())
        blockers.emplace_back("merge is in progress (finish or abort to resume)");
    if (user_repo_->is_cherry_pick_in_progress()) {
        blockers.emplace_back("cherry-pick is in progress (finish or abort to resume)");
    }
    const std::string user_branch = user_repo_->get_current_git_branch();
    if (user_branch == "HEAD") {
        // A rebase runs on a detached head: the operation is what the user must finish.
        if (blockers.empty()) {
            blockers.push_back(
                fmt::format("detached HEAD state (switch back to `{}` to resume)", branch_name_));
        }
    } else {
        if (user_branch != branch_name_) {
            blockers.push_back(
                fmt::format("switched to `{}` in your local repo (switch back to `{}` to resume)",
                            user_branch, branch_name_));
        }
        const std::string agent_branch = agent_repo_->get_current_git_branch();
        if (agent_branch != branch_name_) {
            blockers.push_back(
                fmt::format("switched to `{}` in the agent repo (switch back to `{}` to resume)",
                            agent_branch, branch_name_));
        }
    }
    NoticeTuple notices;
    notices.reserve(blockers.size());
    for (auto& blocker : blockers) {
        notices.emplace_back(
            LocalSyncNoticeOfPause{{.source_tag = std::string(kLocalGitStateGuardianTag),
                                    .reason = "cannot sync filetree while " + std::move(blocker)}});
    }
    return notices;
}

void LocalSyncGitStateGuardian::validate_state_is_acceptable() const {
    auto notices = get_notices();
    if (!notices.empty()) throw NewNoticesInSyncHandlingError(std::move(notices));
}

}  // namespace drovanel
