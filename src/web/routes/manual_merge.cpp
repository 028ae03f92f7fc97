#include "web/routes/manual_merge.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/primitives/log_runtime.hpp"
#include "interfaces/messages/message_mixins.hpp"
#include "interfaces/messages/message_types.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "services/task_service/task_service.hpp"
#include "web/http_records.hpp"
#include "web/route_answers.hpp"
#include "web/routes/project_routes.hpp"
#include "web/routes/task_answer.hpp"

namespace drovanel::web {
namespace {

using Kind = MergeActionNoticeKind;
using Label = ManualSyncMergeIntoAgentNoticeLabel;

constexpr std::string_view kUncommittedDecisionId = "TASK_HAS_UNCOMMITTED_CHANGES";
constexpr std::string_view kIgnoreUncommitted = "Merge & ignore uncommitted changes";
constexpr std::string_view kCommitAndMerge = "Commit & Merge";
constexpr std::string_view kFastForwardDecisionId = "FF_MERGE_NOT_POSSIBLE";
constexpr std::string_view kMerge = "Merge";
constexpr std::string_view kMergeAbortingOnConflict = "Merge, but abort on conflict";
constexpr std::string_view kForceFetchDecisionId = "FORCE_FETCH";
constexpr std::string_view kOverwrite = "Overwrite with agent branch";
constexpr std::string_view kMergeFailedAlertId = "MERGE_FAILED_ALERT";
constexpr std::string_view kMergeSourceTagPrefix = "drovanel-merge-source-";

// What the protocol has said so far; every answer puts these before its own final notice.
class Answer {
  public:
    void add(std::string message, Kind kind, std::optional<std::string> details = std::nullopt) {
        notices_.push_back({.message = std::move(message), .kind = kind, .details = std::move(details)});
    }

    TransferFromTaskToLocalResponse finish(
        bool success, std::optional<std::string> label, MergeActionNotice last,
        std::optional<TransferRepoDecision> decision = std::nullopt) const {
        TransferFromTaskToLocalResponse response;
        response.success = success;
        std::vector<MergeActionNotice> notices = notices_;
        notices.push_back(std::move(last));
        response.notices = std::move(notices);
        if (decision) response.missing_decisions = std::vector<TransferRepoDecision>{std::move(*decision)};
        response.reached_operation_or_failure_label = std::move(label);
        return response;
    }

  private:
    std::vector<MergeActionNotice> notices_;
};

std::string choice_text(const TransferRepoUserChoice& choice) {
    return model_dump_json(choice);
}

// The file-change lines of a status description, joined with ", ".
std::string joined_lines(const std::string& text) {
    std::string joined;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            if (!joined.empty()) joined += ", ";
            joined += text.substr(start, end - start);
        }
        start = end + 1;
    }
    return joined;
}

TransferRepoDecision uncommitted_changes_decision(const std::string& task_local_branch,
                                                  const GitRepoStatus& status) {
    return TransferRepoDecision{
        .id = std::string(kUncommittedDecisionId),
        .title = "Agent branch has uncommitted work",
        .message =
            fmt::format("The agent branch `{}` has changes that aren't committed yet. You can choose to "
                        "ignore them or commit and proceed with the merge",
                        task_local_branch),
        .detailed_context_title = joined_lines(status.files.description()),
        .detailed_context = status.describe(),
        .is_commit_message_required = true,
        .options = {{.option = std::string(kIgnoreUncommitted)},
                    {.option = std::string(kCommitAndMerge), .is_default = true}},
    };
}

TransferRepoDecision fast_forward_decision(const std::string& target, const std::string& task_local_branch) {
    return TransferRepoDecision{
        .id = std::string(kFastForwardDecisionId),
        .title = "Confirm merge",
        .message =
            fmt::format("Your local branch `{}` and the agent branch `{}` have diverged\u2014both have new "
                        "commits.\n\nTo continue, Drovanel needs to run a git merge, which may create merge "
                        "conflicts. If you want the agent's help resolving conflicts, first push your local "
                        "branch into the agent branch.",
                        target, task_local_branch),
        .options = {{.option = std::string(kMerge)},
                    {.option = std::string(kMergeAbortingOnConflict), .is_default = true}},
    };
}

TransferRepoDecision force_fetch_decision(const std::string& target, const std::string& task_local_branch) {
    return TransferRepoDecision{
        .id = std::string(kForceFetchDecisionId),
        .title = "Replace local branch with agent branch?",
        .message = fmt::format(
            "Your local branch `{0}` has diverged from the agent branch `{1}`.\n\nYou can choose to "
            "**Overwrite**, "
            "which will replace your local branch with the agent branch, **and your local changes will be "
            "lost**.\n\nIf you want Drovanel to perform a merge instead, cancel and either:\ncheck out `{0}` "
            "locally "
            "and try again, or\npush your branch into the agent first then fetch it back.",
            target, task_local_branch),
        .options = {{.option = std::string(kOverwrite), .is_destructive = true}},
    };
}

TransferFromTaskToLocalResponse pull_into_checked_out_branch(const TransferFromTaskToLocalRequest& request,
                                                             const WritableGitRepo& user_repo,
                                                             const ReadOnlyGitRepo& task_repo,
                                                             const std::string& task_local_branch,
                                                             Answer answer) {
    const GitRepoStatus local_status = user_repo.get_current_status();
    if (local_status.is_in_intermediate_state()) {
        return answer.finish(false, "MERGE_INTO_INTERMEDIATE_STATE_IMPOSSIBLE",
                             {.message = "Merge can only proceed against a repository with clean status",
                              .kind = Kind::ERROR,
                              .details = local_status.describe()});
    }
    if (!local_status.files.are_clean_including_untracked()) {
        answer.add("Merging into a repository with uncommitted changes.", Kind::WARNING,
                   local_status.files.description());
    }
    const std::string remote = task_repo.get_repo_url();
    const GitRepoMergeResult fast_forward =
        user_repo.pull_from_remote(remote, task_local_branch, {.is_fast_forward_only = true});
    if (fast_forward.is_merged) {
        return answer.finish(true, "LOCAL_BRANCH_FAST_FORWARDED",
                             {.message = fast_forward.was_up_to_date
                                             ? "Already up to date! No merge needed."
                                             : "Agent branch merged successfully into local repository "
                                               "(fast-forwarded)",
                              .kind = Kind::SUCCESS,
                              .details = fast_forward.raw_output});
    }
    if (fast_forward.is_stopped_by_uncommitted_changes) {
        return answer.finish(
            false, "LOCAL_UNCOMMITTED_CHANGES_BLOCK_FF_MERGE",
            {.message = "The merge was blocked by uncommitted changes in your local repository.",
             .kind = Kind::ERROR,
             .details = fast_forward.raw_output});
    }
    const TransferRepoDecision decision =
        fast_forward_decision(request.target_local_branch, task_local_branch);
    const auto choice = decision.resolve_user_choice(request.user_choices);
    if (!choice) {
        return answer.finish(false, std::nullopt,
                             {.message = "Fast forward not possible. User decision needed to continue.",
                              .kind = Kind::INFO,
                              .details = fast_forward.raw_output},
                             decision);
    }
    if (choice->choice != kMerge && choice->choice != kMergeAbortingOnConflict) {
        throw HttpException(400,
                            fmt::format("Unexpected response to user decision: {}", choice_text(*choice)));
    }
    const bool should_abort = choice->choice == kMergeAbortingOnConflict;
    answer.add(should_abort ? "Merging Agent changes into the local branch (aborting on conflicts)."
                            : "Merging Agent changes into the local branch.",
               Kind::INFO);
    const GitRepoMergeResult merge =
        user_repo.pull_from_remote(remote, task_local_branch, {.should_abort_on_conflict = should_abort});
    if (merge.is_merged) {
        return answer.finish(
            true, "LOCAL_BRANCH_UPDATED_VIA_MERGE",
            {.message = "Local repository updated.", .kind = Kind::SUCCESS, .details = merge.raw_output});
    }
    std::string label;
    std::string title;
    std::string message;
    if (user_repo.is_merge_in_progress()) {
        label = "MERGE_CONFLICT";
        title = "Merge conflict";
        message =
            "Merge created conflicts in your local repo. Resolve them and commit locally to finish\u2014or "
            "abort "
            "the merge.";
    } else if (merge.is_aborted) {
        label = "MERGE_CONFLICT_AND_ABORTED";
        title = "Merge aborted";
        message = "Merge aborted due to conflicts, as requested. No changes were applied to your local repo.";
    } else if (merge.is_stopped_by_uncommitted_changes) {
        label = "MERGE_STOPPED_BY_UNTRACKED_FILES";
        title = "Merge not possible";
        message =
            "The merge was blocked by uncommitted changes in your local repository. Commit or remove them "
            "and "
            "try again";
    } else {
        label = "MERGE_FAILED_WITHOUT_CONFLICT";
        title = "Merge failed";
        message = "Merge didn't complete, but no conflicts were created.";
    }
    TransferRepoDecision alert{.id = std::string(kMergeFailedAlertId),
                               .title = title,
                               .message = message,
                               .detailed_context_title = merge.description(),
                               .detailed_context = merge.raw_output};
    return answer.finish(false, label, {.message = message, .kind = Kind::ERROR, .details = merge.raw_output},
                         std::move(alert));
}

TransferFromTaskToLocalResponse fetch_into_other_branch(const TransferFromTaskToLocalRequest& request,
                                                        const WritableGitRepo& user_repo,
                                                        const ReadOnlyGitRepo& task_repo,
                                                        const std::string& task_local_branch, Answer answer) {
    log::trace("Syncing to a branch that is not checked out locally");
    const std::string& target = request.target_local_branch;
    const std::string remote = task_repo.get_repo_url();
    try {
        if (user_repo.maybe_fetch_remote_branch_into_local(target, remote, task_local_branch)) {
            return answer.finish(
                true, "LOCAL_BRANCH_FAST_FORWARDED",
                {.message = "Local branch fast-forwarded to that of the Agent.", .kind = Kind::SUCCESS});
        }
        if (!user_repo.maybe_fetch_remote_branch_into_local(target, remote, task_local_branch,
                                                            {.dry_run = true, .force = true})) {
            return answer.finish(
                false, "LOCAL_BRANCH_FORCE_FETCH_IMPOSSIBLE",
                {.message = "Fetching the branch is not possible, even if forced. Try again and "
                            "contact support if failed.",
                 .kind = Kind::ERROR});
        }
        const TransferRepoDecision decision = force_fetch_decision(target, task_local_branch);
        const auto choice = decision.resolve_user_choice(request.user_choices);
        if (!choice) {
            return answer.finish(
                false, std::nullopt,
                {.message = "Local branch is diverged. User confirmation to overwrite needed.",
                 .kind = Kind::INFO},
                decision);
        }
        if (choice->choice != kOverwrite) {
            throw HttpException(400,
                                fmt::format("Local branch divergent but user's choice is not understood: {}.",
                                            choice_text(*choice)));
        }
        if (user_repo.maybe_fetch_remote_branch_into_local(target, remote, task_local_branch,
                                                           {.force = true})) {
            return answer.finish(
                true, "LOCAL_BRANCH_UPDATE_FORCED",
                {.message = "Local branch updated forcefully to that of the Agent", .kind = Kind::WARNING});
        }
        return answer.finish(false, std::nullopt,
                             {.message = "Local branch could not be forcefully updated to that of the Agent",
                              .kind = Kind::ERROR});
    } catch (const GitRepoError& error) {
        return Answer().finish(false, "UNEXPECTED_GIT_FAILURE",
                               {.message = "Unhandled error when performing a git operation.",
                                .kind = Kind::ERROR,
                                .details = error.what()});
    }
}

MergeActionLabelledNotice labelled(std::string message, Kind kind, Label label,
                                   std::optional<std::string> details = std::nullopt) {
    MergeActionLabelledNotice notice;
    notice.message = std::move(message);
    notice.kind = kind;
    notice.details = std::move(details);
    notice.label = label;
    return notice;
}

}  // namespace

std::optional<TransferRepoUserChoice> TransferRepoDecision::resolve_user_choice(
    const std::optional<std::vector<TransferRepoUserChoice>>& choices) const {
    if (!choices) return std::nullopt;
    for (const auto& choice : *choices) {
        if (choice.decision_id == id) return choice;
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> TransferRepoBaseRequest::user_choice_by_decision_id()
    const {
    if (!user_choices) return std::nullopt;
    std::map<std::string, std::string> by_id;
    for (const auto& choice : *user_choices) by_id[choice.decision_id] = choice.choice;
    return by_id;
}

bool is_valid_branch_name(std::string_view name) {
    if (name.empty() || name.starts_with('-') || name == "@" || name.ends_with('/') || name.ends_with('.') ||
        name.ends_with(".lock") || name.find("..") != std::string_view::npos ||
        name.find("@{") != std::string_view::npos || name.find("//") != std::string_view::npos) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
            c == '*' || c == '[' || c == '\\') {
            return false;
        }
    }
    // No path component may begin with "." or end with ".lock".
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view component = name.substr(start, end - start);
        if (component.starts_with('.') || component.ends_with(".lock")) return false;
        start = end + 1;
    }
    return true;
}

void validate_transfer_branches(const TransferRepoBaseRequest& request) {
    if (!is_valid_branch_name(request.target_local_branch) ||
        !is_valid_branch_name(request.assumptions.local_branch)) {
        throw HttpException(422, "Invalid branch name");
    }
}

TransferFromTaskToLocalResponse transfer_to_local(const TransferFromTaskToLocalRequest& request,
                                                  const ReadOnlyGitRepo& task_repo,
                                                  const std::string& task_local_branch,
                                                  const CommitInTask& commit_in_task,
                                                  const WithUserWriteRepo& with_user_repo) {
    log::debug("Request to sync local repository to that of the agent, request: {}",
               model_dump_json(request));
    GitRepoStatus task_status = task_repo.get_current_status();
    if (task_status.is_in_intermediate_state()) {
        throw HttpException(
            409, fmt::format("Agent repository got into an inconsistent state while request was being "
                             "processed: {}. Have the agent resolve it before trying again.",
                             task_status.describe(false)));
    }
    Answer answer;
    if (!task_status.files.are_clean_including_untracked()) {
        const TransferRepoDecision decision = uncommitted_changes_decision(task_local_branch, task_status);
        const auto choice = decision.resolve_user_choice(request.user_choices);
        if (!choice) {
            return answer.finish(false, std::nullopt,
                                 {.message = "Agent repository has uncommitted changes.", .kind = Kind::INFO},
                                 decision);
        }
        if (choice->choice == kIgnoreUncommitted) {
            answer.add("Ignoring uncommitted changes in Agent's repository", Kind::INFO);
        } else if (choice->choice == kCommitAndMerge) {
            if (!choice->commit_message || choice->commit_message->empty()) {
                return answer.finish(
                    false, "COMMIT_MESSAGE_MISSING",
                    {.message = "Commit message is required but was not provided", .kind = Kind::ERROR});
            }
            commit_in_task(*choice->commit_message);
            task_status = task_repo.get_current_status();
            if (!task_status.files.are_clean_including_untracked()) {
                throw HttpException(409, "Commit was attempted but some changes remain uncommitted");
            }
            answer.add("Successfully committed changes in Agent's repository", Kind::INFO,
                       "Commit message: " + *choice->commit_message);
        } else {
            throw HttpException(400,
                                fmt::format("Agent repository has uncommitted changes, user's choice is not "
                                            "understood: {}.",
                                            choice_text(*choice)));
        }
    }
    return with_user_repo([&](const WritableGitRepo& user_repo) {
        const bool is_pull = user_repo.get_current_git_branch() == request.target_local_branch;
        const bool is_expected_pull = request.assumptions.local_branch == request.target_local_branch;
        if (is_pull != is_expected_pull) {
            throw HttpException(
                409, fmt::format("The local branch was changed and the {} operation would become a {} "
                                 "instead. Please try again in a few seconds.",
                                 is_expected_pull ? "Pull" : "Fetch", is_pull ? "Pull" : "Fetch"));
        }
        return is_pull
                   ? pull_into_checked_out_branch(request, user_repo, task_repo, task_local_branch, answer)
                   : fetch_into_other_branch(request, user_repo, task_repo, task_local_branch, answer);
    });
}

MergeActionResult merge_into_agent(const WritableGitRepo& task_repo, const ReadOnlyGitRepo& user_repo,
                                   const std::string& local_branch_name) {
    MergeActionResult result;
    const GitRepoStatus task_status = task_repo.get_current_status();
    if (task_status.is_in_intermediate_state()) {
        throw HttpException(
            409, fmt::format("Agent repository is in an inconsistent state: {}", task_status.describe()));
    }
    if (!task_status.files.are_clean_including_untracked()) {
        result.notices.push_back(labelled("Agent repository has uncommited changes", Kind::WARNING,
                                          Label::AGENT_UNCOMMITTED_CHANGES, task_status.describe()));
    }
    if (user_repo.get_current_git_branch() == local_branch_name) {
        const GitRepoStatus user_status = user_repo.get_current_status();
        if (user_status.is_in_intermediate_state()) {
            throw HttpException(
                409, fmt::format("Local repository is in an inconsistent state: {}", user_status.describe()));
        }
        if (!user_status.files.are_clean_including_untracked()) {
            result.notices.push_back(
                labelled("Your local repository has uncommitted changes which will be ignored.", Kind::INFO,
                         Label::LOCAL_UNCOMMITTED_CHANGES, user_status.describe()));
        }
    }
    std::string commit_hash;
    try {
        commit_hash = user_repo.get_branch_head_commit_hash(local_branch_name);
    } catch (const GitRepoError& error) {
        result.notices.push_back(labelled(fmt::format("Branch {} was not found.", local_branch_name),
                                          Kind::ERROR, Label::LOCAL_BRANCH_NOT_FOUND, error.stderr()));
        return result;
    }
    const std::string short_hash = commit_hash.substr(0, 6);
    const std::string tag_name = std::string(kMergeSourceTagPrefix) + commit_hash;
    try {
        const std::string output = user_repo.push_ref_to_remote(task_repo.get_repo_url(), commit_hash,
                                                                "refs/tags/" + tag_name, true);
        result.notices.push_back(
            labelled(fmt::format("Pushed {}@{} into the Agent's repository", local_branch_name, short_hash),
                     Kind::SUCCESS, Label::PUSH_TO_AGENT_SUCCEEDED, output));
    } catch (const GitRepoError& error) {
        result.notices.push_back(
            labelled(fmt::format("Pushing commit {} into the Agent's repository failed", short_hash),
                     Kind::ERROR, Label::PUSH_TO_AGENT_ERROR, error.stderr()));
        return result;
    }
    GitRepoMergeResult merge;
    try {
        merge = task_repo.merge_from_ref(
            "refs/tags/" + tag_name,
            fmt::format("Merge branch '{}' of {}", local_branch_name, user_repo.get_repo_path().string()));
    } catch (const GitRepoError& error) {
        result.notices.push_back(
            labelled("Merge operation failed", Kind::ERROR, Label::MERGE_INTO_AGENT_ERROR, error.stderr()));
        return result;
    }
    if (!merge.is_merged) {
        if (task_repo.is_merge_in_progress()) {
            result.notices.push_back(
                labelled("Merge resulted in conflicts. Have the agent abort the merge or ask it to resolve "
                         "the conflicts",
                         Kind::WARNING, Label::MERGED_INTO_AGENT_IN_CONFLICT, merge.raw_output));
        } else {
            log::info("Merge failed without leaving conflicts, raw output: {}", merge.raw_output);
            result.notices.push_back(labelled(
                "Merge did not succeed but did not leave conflict behind. The task repository may have "
                "conflicting uncommitted changes. Have the agent commit them and try again.",
                Kind::WARNING, Label::MERGE_INTO_AGENT_INCOMPLETE_ODD_EDGECASE, merge.raw_output));
        }
        return result;
    }
    if (merge.was_up_to_date) {
        result.notices.push_back(labelled("Agent's branch was up-to-date, no merge needed", Kind::SUCCESS,
                                          Label::NO_MERGE_NEEDED, merge.raw_output));
    } else {
        result.notices.push_back(
            labelled(fmt::format("Merged {}@{} into the Agent's branch", local_branch_name, short_hash),
                     Kind::SUCCESS, Label::MERGE_COMPLETED_CLEANLY, merge.raw_output));
    }
    result.success = true;
    try {
        task_repo.delete_tag(tag_name);
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to clean up temporary tag {}", tag_name);
    }
    return result;
}

ManualSyncMergeIntoUserAttemptedMessage make_merge_into_user_attempted_message(
    const TransferFromTaskToLocalRequest& request, const TransferFromTaskToLocalResponse& response) {
    ManualSyncMergeIntoUserAttemptedMessage message;
    if (response.success) {
        message.reached_operation_label = response.reached_operation_or_failure_label;
    } else {
        message.reached_operation_failure_label = response.reached_operation_or_failure_label;
    }
    if (response.missing_decisions && !response.missing_decisions->empty()) {
        message.reached_decision_label = response.missing_decisions->front().id;
    }
    message.selection_by_decision_label = request.user_choice_by_decision_id();
    message.target_local_branch = request.target_local_branch;
    message.local_branch = request.assumptions.local_branch;
    return message;
}

namespace {

std::mutex& limits_mutex() {
    static std::mutex mutex;
    return mutex;
}
CommitWaitLimits& limits() {
    static CommitWaitLimits value;
    return value;
}

// Both ids of a transfer route, typed; 422 when either does not parse as its kind.
std::pair<ProjectID, TaskID> transfer_ids(const HttpRequest& request) {
    try {
        return {ProjectID(request.path_parameters.at("project_id")),
                TaskID(request.path_parameters.at("task_id"))};
    } catch (const std::exception&) {
        throw HttpException(422, "Invalid task identifiers format");
    }
}

template <class T>
T load_transfer_request(const HttpRequest& request) {
    T body = model_load_json<T>(request.body);
    validate_transfer_branches(body);
    return body;
}

// What the common checks find: the project, the agent's branch and its live environment.
struct TransferTarget {
    Project project;
    std::string task_local_branch;
    std::shared_ptr<Environment> environment;
};

TransferTarget check_transfer_target(const ProjectID& project_id, const TaskID& task_id,
                                     const UserSession& session, const CompleteServiceCollection& services) {
    TransferTarget target;
    std::optional<EnvironmentTypes> descriptor;
    AgentTaskStateV1 state;
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        std::optional<Project> project = transaction.get_project(project_id);
        if (!project) throw HttpException(404, "Project not found");
        const std::optional<Task> task = services.task_service->get_task(task_id, transaction);
        if (!task) throw HttpException(404, "Task not found");
        const AgentTaskStateV1* agent_state =
            task->current_state ? std::get_if<AgentTaskStateV1>(&*task->current_state) : nullptr;
        if (agent_state == nullptr)
            throw HttpException(400, fmt::format("Task {} is not an AgentTask.", task_id.str()));
        state = *agent_state;
        descriptor = services.task_service->get_task_environment(task_id, transaction);
        target.project = std::move(*project);
    });
    if (descriptor) target.environment = services.environment_service->find_live_environment(*descriptor);
    if (!target.environment) {
        throw HttpException(500, fmt::format("Task {} does not have an active environment", task_id.str()));
    }
    if (!state.task_repo_path) {
        throw HttpException(500,
                            fmt::format("Task {} does not have a task repository path set.", task_id.str()));
    }
    target.task_local_branch = state.branch_name.value_or("");
    const RemoteReadOnlyGitRepo task_repo(*target.environment);
    const std::string current = task_repo.get_current_git_branch();
    if (current != target.task_local_branch) {
        throw HttpException(409, fmt::format("Agent is on branch '{}' which doesn't match expected '{}'.",
                                             current, target.task_local_branch));
    }
    const GitRepoStatus status = task_repo.get_current_status();
    if (status.is_in_intermediate_state()) {
        throw HttpException(409,
                            fmt::format("Agent repository is in an inconsistent state: {}. Have the agent "
                                        "resolve it before synchronizing.",
                                        status.describe()));
    }
    return target;
}

}  // namespace

void set_commit_wait_limits(const CommitWaitLimits& value) {
    const std::lock_guard lock(limits_mutex());
    limits() = value;
}

void commit_in_task(const TaskID& task_id, const std::string& commit_message, const UserSession& session,
                    const CompleteServiceCollection& services, const ReadOnlyEvent& shutdown) {
    CommitWaitLimits wait;
    {
        const std::lock_guard lock(limits_mutex());
        wait = limits();
    }
    const AgentMessageID message_id;
    const auto start = std::chrono::steady_clock::now();
    const TaskSubscription subscription = services.task_service->subscribe_to_task(task_id);
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        if (!services.task_service->get_task(task_id, transaction))
            throw HttpException(404, "Task not found");
        GitCommitAndPushUserMessage message;
        message.message_id = message_id;
        message.commit_message = commit_message;
        message.is_pushing = false;
        services.task_service->create_message(message, task_id, transaction);
    });
    wait_for_task_answer(subscription, message_id, task_id, shutdown,
                         {.start = start, .bound = wait.bound, .poll = wait.poll});
}

HttpResponse transfer_from_task_to_local(const HttpRequest& request, const UserSession& session,
                                         const CompleteServiceCollection& services, MutableEvent& shutdown) {
    const auto [project_id, task_id] = transfer_ids(request);
    const auto body = load_transfer_request<TransferFromTaskToLocalRequest>(request);
    const TransferTarget target = check_transfer_target(project_id, task_id, session, services);
    const RemoteReadOnlyGitRepo task_repo(*target.environment);
    const TransferFromTaskToLocalResponse response =
        log_runtime("ManualSync._transfer_from_task_to_local", [&] {
            return transfer_to_local(
                body, task_repo, target.task_local_branch,
                [&](const std::string& message) {
                    commit_in_task(task_id, message, session, services, shutdown);
                },
                [&](const auto& with_repo) {
                    return services.git_repo_service->open_local_user_git_repo_for_write(
                        target.project, [&](WritableGitRepo& user_repo) { return with_repo(user_repo); });
                });
        });
    analytics::emit_posthog_event(analytics::PosthogEventModel<ManualSyncMergeIntoUserAttemptedMessage>{
        .name = analytics::DrovanelPosthogEvent::MANUAL_SYNC_MERGE_INTO_USER_ATTEMPTED,
        .component = analytics::ProductComponent::MANUAL_SYNC,
        .task_id = task_id.str(),
        .payload = make_merge_into_user_attempted_message(body, response)});
    return json_answer(response);
}

HttpResponse transfer_from_local_to_task(const HttpRequest& request, const UserSession& session,
                                         const CompleteServiceCollection& services) {
    const auto [project_id, task_id] = transfer_ids(request);
    const auto body = load_transfer_request<TransferFromLocalToTaskRequest>(request);
    const TransferTarget target = check_transfer_target(project_id, task_id, session, services);
    log::debug("Request to merge local branch into that of the agent, request: {}", model_dump_json(body));
    const RemoteWritableGitRepo task_repo(*target.environment);
    const MergeActionResult result = log_runtime("ManualSync.merge_into_agent", [&] {
        return services.git_repo_service->open_local_user_git_repo_for_read(
            target.project, [&](ReadOnlyGitRepo& user_repo) {
                return merge_into_agent(task_repo, user_repo, body.target_local_branch);
            });
    });
    ManualSyncMergeIntoAgentAttemptedMessage message;
    message.is_attempt_unambiguously_successful = result.success;
    message.is_merge_in_progress = task_repo.is_merge_in_progress();
    std::vector<ManualSyncMergeIntoAgentNoticeLabel> labels;
    for (const auto& notice : result.notices) labels.push_back(notice.label);
    message.labels = std::move(labels);
    message.source_local_branch = body.target_local_branch;
    message.local_branch = body.assumptions.local_branch;
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        services.task_service->create_message(message, task_id, transaction);
    });
    analytics::emit_posthog_event(analytics::PosthogEventModel<ManualSyncMergeIntoAgentAttemptedMessage>{
        .name = analytics::DrovanelPosthogEvent::MANUAL_SYNC_MERGE_INTO_AGENT_ATTEMPTED,
        .component = analytics::ProductComponent::MANUAL_SYNC,
        .task_id = task_id.str(),
        .payload = message});
    TransferFromLocalToTaskResponse response;
    response.success = result.success;
    std::vector<MergeActionNotice> notices;
    for (const auto& notice : result.notices)
        notices.push_back(static_cast<const MergeActionNotice&>(notice));
    response.notices = std::move(notices);
    return json_answer(response);
}

HttpResponse git_commit_in_task(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services, MutableEvent& shutdown) {
    const std::string& id_text = request.path_parameters.at("task_id");
    log::info("Git commit and push requested for task {}", id_text);
    TaskID task_id;
    try {
        task_id = TaskID(id_text);
    } catch (const std::exception&) {
        throw HttpException(422, "Invalid task ID format");
    }
    const auto body = model_load_json<GitCommitAndPushRequest>(request.body);
    commit_in_task(task_id, body.commit_message, session, services, shutdown);
    return null_answer();
}

}  // namespace drovanel::web

DROVANEL_DEFINE_JSON(drovanel::web::MergeActionNotice);
DROVANEL_DEFINE_JSON(drovanel::web::TransferFromTaskToLocalRequest);
DROVANEL_DEFINE_JSON(drovanel::web::TransferFromLocalToTaskRequest);
DROVANEL_DEFINE_JSON(drovanel::web::TransferFromTaskToLocalResponse);
DROVANEL_DEFINE_JSON(drovanel::web::TransferFromLocalToTaskResponse);
