#include "services/local_sync/git_branch_sync.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/errors.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/utils/scope.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment.hpp"

namespace drovanel {
namespace {

std::filesystem::path refs_relpath_of(const GitRepoSharedReads& repo) {
    return repo.is_bare_repo() ? std::filesystem::path("refs/heads")
                               : std::filesystem::path(".git/refs/heads");
}

// The folder holding `packed-refs`: the repository folder of a bare repository, else ".git".
std::filesystem::path git_dir_relpath(const BranchSyncRepo& side) {
    return side.head_refs_relpath().parent_path().parent_path();
}

// A random UUID version 4 in its 36-character text form.
std::string new_temporary_branch_name() {
    const std::string hex = generate_id();
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

std::string short_hash(const std::string& commit) {
    return commit.substr(0, 8);
}

std::optional<double> host_mtime(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::optional<double> environment_mtime(const Environment& environment, const std::string& path) {
    try {
        return environment.get_file_mtime(path);
    } catch (const FileNotFoundError&) {
        return std::nullopt;
    }
}

}  // namespace

BranchSyncRepo::BranchSyncRepo(std::shared_ptr<const GitRepoSharedReads> repo, std::string branch_name)
    : repo_(std::move(repo)),
      branch_name_(std::move(branch_name)),
      url_(repo_->get_repo_url()),
      head_ref_("refs/heads/" + branch_name_),
      head_refs_relpath_(refs_relpath_of(*repo_)) {}

bool BranchSyncRepo::does_head_ref_pointer_file_exist() const {
    return repo_->does_relative_file_exist(head_ref_pointer_relpath());
}

bool BranchSyncRepo::does_head_ref_exist() const {
    return read_head_ref_content().has_value();
}

std::optional<std::string> BranchSyncRepo::read_head_ref_content() const {
    if (const auto content = repo_->read_file(head_ref_pointer_relpath())) {
        const std::string commit = strip_whitespace(*content);
        if (!commit.empty()) return commit;
    }
    // Packed refs leave no loose file; the branch still stands where packed-refs says.
    try {
        return strip_whitespace(repo_->run_git({"rev-parse", "--verify", "--quiet", head_ref_}));
    } catch (const GitRepoError&) {
        return std::nullopt;
    }
}

std::string BranchSyncRepo::get_branch_head_commit() const {
    return repo_->get_branch_head_commit_hash(branch_name_);
}

bool BranchSyncRepo::is_branch_checked_out() const {
    return repo_->get_current_git_branch() == branch_name_;
}

bool BranchSyncRepo::is_this_branch_child_of(const std::string& commit) const {
    try {
        repo_->run_git({"merge-base", "--is-ancestor", commit, head_ref_});
        return true;
    } catch (const GitRepoError&) {
        return false;
    }
}

BranchSyncRepo::BranchState BranchSyncRepo::read_branch_state() const {
    // One git command for both: on the agent's side each is a process in the container.
    const std::string output = repo_->run_git({"rev-parse", head_ref_, "--symbolic-full-name", "HEAD"});
    const auto line_end = output.find('\n');
    return {.head = strip_whitespace(output.substr(0, line_end)),
            .is_checked_out =
                line_end != std::string::npos && strip_whitespace(output.substr(line_end)) == head_ref_};
}

std::string BranchSyncRepo::fetch_and_reset_mixed_on_branch(const BranchSyncRepo& from) {
    const BranchState before = read_branch_state();
    if (!before.is_checked_out) {
        log::debug("{}: {} is not checked out (branches changed), so it is only fetched into", url_,
                   branch_name_);
    }
    bring_commits_in(from, before.is_checked_out);
    const BranchState after = read_branch_state();
    if (!before.is_checked_out) return after.head;
    if (after.head == before.head) {
        log::debug("{}: {} did not move, no reset", url_, branch_name_);
        return after.head;
    }
    if (!after.is_checked_out) {
        log::debug("{}: {} is no longer checked out, no reset", url_, branch_name_);
        return after.head;
    }
    // The index follows the new head; the working tree is the file-tree sync's.
    repo_->run_git({"reset", "--mixed", head_ref_});
    return after.head;
}

UserBranchSyncRepo::UserBranchSyncRepo(std::shared_ptr<LocalWritableGitRepo> repo, std::string branch_name)
    : BranchSyncRepo(repo, std::move(branch_name)), writable_repo_(std::move(repo)) {
    set_head_ref_pointer_path(writable_repo_->get_repo_path() / head_ref_pointer_relpath());
}

std::filesystem::path UserBranchSyncRepo::head_refs_dir() const {
    return writable_repo_->get_repo_path() / head_refs_relpath();
}

double UserBranchSyncRepo::head_ref_pointer_file_last_modified() const {
    const std::filesystem::path root = writable_repo_->get_repo_path();
    if (const auto mtime = host_mtime(head_ref_pointer_path())) return *mtime;
    return host_mtime(root / git_dir_relpath(*this) / "packed-refs").value_or(0.0);
}

void UserBranchSyncRepo::bring_commits_in(const BranchSyncRepo& from, bool update_head_ok) {
    if (dynamic_cast<const AgentBranchSyncRepo*>(&from) == nullptr) {
        throw AssertionError("User repo should fetch from agent repo");
    }
    writable_repo_->fetch_remote_branch_into_local(branch_name(), from.url(), from.branch_name(),
                                                   {.dangerously_update_head_ok = update_head_ok});
}

AgentBranchSyncRepo::AgentBranchSyncRepo(Environment& environment, std::string branch_name)
    : BranchSyncRepo(std::make_shared<RemoteReadOnlyGitRepo>(environment), std::move(branch_name)),
      environment_(&environment) {
    set_head_ref_pointer_path(std::filesystem::path(environment_->get_workspace_path()) /
                              head_ref_pointer_relpath());
}

std::filesystem::path AgentBranchSyncRepo::head_refs_dir() const {
    return std::filesystem::path(environment_->get_workspace_path()) / head_refs_relpath();
}

double AgentBranchSyncRepo::head_ref_pointer_file_last_modified() const {
    if (const auto mtime = environment_mtime(*environment_, head_ref_pointer_path().string())) return *mtime;
    const auto packed =
        std::filesystem::path(environment_->get_workspace_path()) / git_dir_relpath(*this) / "packed-refs";
    return environment_mtime(*environment_, packed.string()).value_or(0.0);
}

void AgentBranchSyncRepo::bring_commits_in(const BranchSyncRepo& from, bool update_head_ok) {
    const auto* user = dynamic_cast<const UserBranchSyncRepo*>(&from);
    if (user == nullptr) throw AssertionError("Agent repo should fetch from user repo");
    const std::string temporary_branch = new_temporary_branch_name();
    // The push is the environment's (for Docker, under the snapshot guard); it only adds a ref.
    environment_->push_into_environment_repo(user->writable_repo(), user->branch_name(), temporary_branch);
    std::vector<std::string> args{"fetch", "--show-forced-updates"};
    if (update_head_ok) args.emplace_back("--update-head-ok");
    args.insert(args.end(), {".", temporary_branch + ":" + head_ref()});
    // Deleted on every way out, so that no failed fetch leaves a branch in the agent's repository.
    run_scope(
        *this,
        // Not forced: from the repository into itself, so again only a fast-forward succeeds.
        [&] { repo().run_git(args); },
        [&](const std::exception_ptr&) {
            try {
                repo().run_git({"branch", "-D", temporary_branch});
            } catch (const GitRepoError& error) {
                log_exception(error, ExceptionPriority::LOW_PRIORITY, "Failed to delete temporary branch {}",
                              temporary_branch);
            }
        });
}

RepoBranchSyncReconciler::RepoBranchSyncReconciler(std::unique_ptr<UserBranchSyncRepo> user_repo,
                                                   std::unique_ptr<AgentBranchSyncRepo> agent_repo,
                                                   std::int64_t suspicious_event_threshold)
    : FileContentDivergenceReconciler(std::string(LOCAL_GIT_SYNC_TAG), suspicious_event_threshold),
      user_repo_(std::move(user_repo)),
      agent_repo_(std::move(agent_repo)) {}

std::shared_ptr<RepoBranchSyncReconciler> RepoBranchSyncReconciler::build(
    const std::string& branch_name, std::shared_ptr<LocalWritableGitRepo> user_repo,
    Environment& agent_environment, std::int64_t suspicious_event_threshold) {
    auto user = std::make_unique<UserBranchSyncRepo>(std::move(user_repo), branch_name);
    auto agent = std::make_unique<AgentBranchSyncRepo>(agent_environment, branch_name);
    const std::string failure =
        fmt::format("Likely invalid branch: Failed to ensure {} had a reference to {} of agent repo {}",
                    user->url(), branch_name, agent->url());
    try {
        if (!user->writable_repo().ensure_local_branch_has_remote_branch_ref(agent->url(), branch_name)) {
            throw AssertionError(failure);
        }
    } catch (const GitRepoError&) {
        throw AssertionError(failure, std::current_exception());
    }
    std::shared_ptr<RepoBranchSyncReconciler> reconciler(
        new RepoBranchSyncReconciler(std::move(user), std::move(agent), suspicious_event_threshold));

    const auto user_content = reconciler->user_repo_->read_head_ref_content();
    const auto agent_content = reconciler->agent_repo_->read_head_ref_content();
    if (user_content && agent_content) {
        reconciler->last_seen_content_by_path_ = {
            {reconciler->user_repo_->head_ref_pointer_path(), *user_content},
            {reconciler->agent_repo_->head_ref_pointer_path(), *agent_content}};
    } else {
        log_exception(std::make_exception_ptr(Error(
                          fmt::format("No ref of {} in {}", branch_name,
                                      user_content ? "the agent's repository" : "the user's repository"))),
                      ExceptionPriority::LOW_PRIORITY,
                      "LOCAL_SYNC: missing ref files at startup, but we know both sides have the branch ref. "
                      "Continuing as git should create it in short order");
    }
    return reconciler;
}

std::vector<std::filesystem::path> RepoBranchSyncReconciler::dirs_to_watch() const {
    return {user_repo_->head_refs_dir(), agent_repo_->head_refs_dir()};
}

std::vector<std::filesystem::path> RepoBranchSyncReconciler::local_dirs_to_watch() const {
    return {user_repo_->head_refs_dir()};
}

std::vector<std::filesystem::path> RepoBranchSyncReconciler::environment_dirs_to_watch() const {
    return {agent_repo_->head_refs_dir()};
}

std::vector<std::filesystem::path> RepoBranchSyncReconciler::exact_paths_to_react_to() const {
    return {user_repo_->head_ref_pointer_path(), agent_repo_->head_ref_pointer_path()};
}

bool RepoBranchSyncReconciler::does_agent_branch_exist() const {
    return agent_repo_->repo().is_branch_ref(branch_name());
}

bool RepoBranchSyncReconciler::is_agent_branch_checked_out() const {
    return agent_repo_->is_branch_checked_out();
}

bool RepoBranchSyncReconciler::is_user_head_equal_to_agent_head() const {
    return user_repo_->get_branch_head_commit() == agent_repo_->get_branch_head_commit();
}

bool RepoBranchSyncReconciler::is_user_a_fastforward_ahead_of_agent() const {
    return user_repo_->is_this_branch_child_of(agent_repo_->get_branch_head_commit());
}

bool RepoBranchSyncReconciler::is_agent_a_fastforward_ahead_of_user() const {
    return agent_repo_->is_this_branch_child_of(user_repo_->get_branch_head_commit());
}

bool RepoBranchSyncReconciler::is_relevant_subpath(const std::filesystem::path& path) const {
    const std::filesystem::path& user_path = user_repo_->head_ref_pointer_path();
    const std::filesystem::path& agent_path = agent_repo_->head_ref_pointer_path();
    if (path != user_path && path != agent_path) return false;
    std::lock_guard lock(state_lock_);
    std::optional<std::string> contents[2];
    const std::pair<const BranchSyncRepo*, const std::filesystem::path*> sides[2] = {
        {user_repo_.get(), &user_path}, {agent_repo_.get(), &agent_path}};
    for (std::size_t index = 0; index < 2; ++index) {
        const auto& [side, side_path] = sides[index];
        std::optional<std::string> content = side->read_head_ref_content();
        const auto last_seen = last_seen_content_by_path_.find(*side_path);
        if (!content) {
            if (last_seen != last_seen_content_by_path_.end()) content = last_seen->second;
        } else if (last_seen == last_seen_content_by_path_.end() || last_seen->second != *content) {
            last_seen_content_by_path_[*side_path] = *content;
            events_since_last_change_ = 0;
        }
        contents[index] = std::move(content);
    }
    if (!contents[0] || !contents[1]) {
        // Never read and gone: the missing-ref notice describes that state.
        log::debug("{}: no ref content to compare for {}", tag(), path.string());
        return false;
    }
    if (*contents[0] != *contents[1]) return true;
    ++events_since_last_change_;
    if (!is_suspicious_watcher_reported_ && events_since_last_change_ >= suspicious_event_threshold_) {
        log::error(
            "SUSPICIOUS_LOCAL_SYNC_STATE: Too many git sync file events! {} events changed nothing "
            "(threshold {})",
            events_since_last_change_, suspicious_event_threshold_);
        is_suspicious_watcher_reported_ = true;
    }
    log::debug("{}: ignoring an event on {} (equal to {}), {} since the last change", tag(), path.string(),
               (path == user_path ? agent_path : user_path).string(), events_since_last_change_);
    return false;
}

void RepoBranchSyncReconciler::handle_path_changes(const std::vector<std::filesystem::path>& relevant_paths,
                                                   bool is_recovering_from_pause) {
    std::filesystem::path changed_path;
    if (!relevant_paths.empty()) {
        changed_path = relevant_paths.front();
    } else if (is_recovering_from_pause) {
        changed_path = user_repo_->head_ref_pointer_path();
    } else {
        log::trace("{}: no paths, nothing to do", tag());
        return;
    }
    try {
        sync_heads(changed_path);
    } catch (const GitRepoError&) {
        NoticeTuple notices = get_notices();
        if (is_pause_necessary(notices))
            throw NewNoticesInSyncHandlingError(std::move(notices), std::current_exception());
        throw;
    }
}

bool RepoBranchSyncReconciler::sync_heads(const std::filesystem::path& changed_path) {
    // The ref files hold the heads: one read of each answers both whether they exist and where.
    const auto user_head = user_repo_->read_head_ref_content();
    const auto agent_head = agent_repo_->read_head_ref_content();
    if (auto notice = missing_ref_notice(user_head, agent_head)) {
        throw NewNoticesInSyncHandlingError({*std::move(notice)});
    }
    const std::string before = describe_heads(*user_head, *agent_head);
    if (*user_head == *agent_head) {
        log::trace("{}: heads already equal ({})", tag(), before);
        return false;
    }
    std::string head;
    if (changed_path == user_repo_->head_ref_pointer_path()) {
        head = fetch_and_reset_mixed_with_reverse_retry(*agent_repo_, *user_repo_);
    } else if (changed_path == agent_repo_->head_ref_pointer_path()) {
        head = fetch_and_reset_mixed_with_reverse_retry(*user_repo_, *agent_repo_);
    } else {
        throw ValueError(fmt::format("{}: Unexpected changed_path={} (should be impossible)",
                                     LOCAL_GIT_SYNC_TAG, changed_path.string()));
    }
    log::debug("{}: synced heads from {} to {}", tag(), before, describe_heads(head, head));
    return true;
}

std::string RepoBranchSyncReconciler::fetch_and_reset_mixed_with_reverse_retry(BranchSyncRepo& to_repo,
                                                                               BranchSyncRepo& from_repo) {
    try {
        return to_repo.fetch_and_reset_mixed_on_branch(from_repo);
    } catch (const GitRepoError& error) {
        log::debug("{}: fetching into {} failed, trying the other way round", tag(), to_repo.url());
        log::trace("{}: the failure: {}", tag(), error.what());
        return from_repo.fetch_and_reset_mixed_on_branch(to_repo);
    }
}

bool RepoBranchSyncReconciler::is_currently_easily_syncable() const {
    const std::string user_head = user_repo_->get_branch_head_commit();
    const std::string agent_head = agent_repo_->get_branch_head_commit();
    if (user_head == agent_head) return true;
    // The newer ref file is likely the side that changed; on a tie the user's counts as older.
    const bool is_agent_newer = agent_repo_->head_ref_pointer_file_last_modified() >=
                                user_repo_->head_ref_pointer_file_last_modified();
    const BranchSyncRepo& changed =
        is_agent_newer ? static_cast<const BranchSyncRepo&>(*agent_repo_) : *user_repo_;
    const BranchSyncRepo& other =
        is_agent_newer ? static_cast<const BranchSyncRepo&>(*user_repo_) : *agent_repo_;
    const std::string& changed_head = is_agent_newer ? agent_head : user_head;
    const std::string& other_head = is_agent_newer ? user_head : agent_head;
    return other.is_this_branch_child_of(changed_head) || changed.is_this_branch_child_of(other_head);
}

std::string RepoBranchSyncReconciler::describe_heads(const std::string& user_head,
                                                     const std::string& agent_head) {
    return fmt::format("user@{} agent@{}", short_hash(user_head), short_hash(agent_head));
}

std::optional<LocalSyncNoticeOfPause> RepoBranchSyncReconciler::missing_ref_notice(
    const std::optional<std::string>& user_head, const std::optional<std::string>& agent_head) const {
    std::vector<std::string> missing;
    if (!user_head) missing.push_back(user_repo_->head_ref_pointer_path().string());
    if (!agent_head) missing.push_back(agent_repo_->head_ref_pointer_path().string());
    if (missing.empty()) return std::nullopt;
    return LocalSyncNoticeOfPause{
        {.source_tag = std::string(LOCAL_GIT_SYNC_TAG),
         .reason = fmt::format("ref for {} missing in repo {}", branch_name(), fmt::join(missing, " and "))}};
}

NoticeTuple RepoBranchSyncReconciler::get_notices() {
    if (auto notice =
            missing_ref_notice(user_repo_->read_head_ref_content(), agent_repo_->read_head_ref_content())) {
        return {*std::move(notice)};
    }
    if (is_currently_easily_syncable()) return {};
    return {LocalSyncNoticeOfPause{
        {.source_tag = std::string(LOCAL_GIT_SYNC_TAG),
         .reason = fmt::format("local head@{} and agent head@{} require manual merging",
                               short_hash(user_repo_->get_branch_head_commit()),
                               short_hash(agent_repo_->get_branch_head_commit()))}}};
}

}  // namespace drovanel
