#pragma once

// Moving work between a task and the user's repository by hand. The transfer to local is a small
// decision protocol: each request re-reads both repositories, applies the user's choices it meets
// and stops with a decision whenever it needs one; the client sends the same request again with one
// more choice. The transfer to agent pushes a local branch into the agent's repository as a
// temporary tag and merges it there.
//
//   auto response = transfer_to_local(request, task_repo, task_branch, commit_in_task, with_user_repo);
//   if (response.missing_decisions) ... ask the user, send again with their choice ...

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/enum.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/threads/events.hpp"
#include "interfaces/messages/system_messages.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "services/git_repo/git_repos.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

enum class MergeActionNoticeKind { SUCCESS, INFO, WARNING, ERROR };
BOOST_DESCRIBE_ENUM(MergeActionNoticeKind, SUCCESS, INFO, WARNING, ERROR)

struct MergeActionNotice {
    static constexpr std::string_view required_fields[] = {"message"};
    std::string message;
    MergeActionNoticeKind kind = MergeActionNoticeKind::INFO;
    std::optional<std::string> details;
    bool operator==(const MergeActionNotice&) const = default;
};
BOOST_DESCRIBE_STRUCT(MergeActionNotice, (), (message, kind, details))

struct MergeActionLabelledNotice : MergeActionNotice {
    static constexpr std::string_view required_fields[] = {"message", "label"};
    ManualSyncMergeIntoAgentNoticeLabel label =
        ManualSyncMergeIntoAgentNoticeLabel::AGENT_UNCOMMITTED_CHANGES;
    bool operator==(const MergeActionLabelledNotice&) const = default;
};
BOOST_DESCRIBE_STRUCT(MergeActionLabelledNotice, (MergeActionNotice), (label))

struct MergeActionResult {
    std::vector<MergeActionLabelledNotice> notices;
    bool success = false;
};

struct TransferRepoUserChoice {
    static constexpr std::string_view required_fields[] = {"decision_id", "choice"};
    std::string decision_id;
    std::string choice;
    std::optional<std::string> commit_message;
    bool operator==(const TransferRepoUserChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferRepoUserChoice, (), (decision_id, choice, commit_message))

struct TransferRepoDecisionOption {
    static constexpr std::string_view required_fields[] = {"option"};
    std::string option;
    bool is_destructive = false;
    bool is_default = false;
    bool operator==(const TransferRepoDecisionOption&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferRepoDecisionOption, (), (option, is_destructive, is_default))

struct TransferRepoDecision {
    static constexpr std::string_view required_fields[] = {"id", "title", "message"};
    std::string id;
    std::string title;
    std::string message;
    std::optional<std::string> detailed_context_title;
    std::optional<std::string> detailed_context;
    bool is_commit_message_required = false;
    // Empty for an alert.
    std::vector<TransferRepoDecisionOption> options;

    // The first choice made for this decision.
    std::optional<TransferRepoUserChoice> resolve_user_choice(
        const std::optional<std::vector<TransferRepoUserChoice>>& choices) const;
    bool operator==(const TransferRepoDecision&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferRepoDecision, (),
                      (id, title, message, detailed_context_title, detailed_context,
                       is_commit_message_required, options))

struct TransferRepoAssumptions {
    static constexpr std::string_view required_fields[] = {"local_branch"};
    // The branch the client believed to be checked out locally.
    std::string local_branch;
    bool operator==(const TransferRepoAssumptions&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferRepoAssumptions, (), (local_branch))

struct TransferRepoBaseRequest {
    static constexpr std::string_view required_fields[] = {"target_local_branch", "assumptions"};
    std::string target_local_branch;
    TransferRepoAssumptions assumptions;
    std::optional<std::vector<TransferRepoUserChoice>> user_choices;

    // Decision id -> option text; none without choices.
    std::optional<std::map<std::string, std::string>> user_choice_by_decision_id() const;
    bool operator==(const TransferRepoBaseRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferRepoBaseRequest, (), (target_local_branch, assumptions, user_choices))

struct TransferFromTaskToLocalRequest : TransferRepoBaseRequest {};
BOOST_DESCRIBE_STRUCT(TransferFromTaskToLocalRequest, (TransferRepoBaseRequest), ())
struct TransferFromLocalToTaskRequest : TransferRepoBaseRequest {};
BOOST_DESCRIBE_STRUCT(TransferFromLocalToTaskRequest, (TransferRepoBaseRequest), ())

struct TransferRepoBaseResponse {
    static constexpr std::string_view required_fields[] = {"success"};
    bool success = false;
    std::optional<std::vector<MergeActionNotice>> notices;
    std::optional<std::vector<TransferRepoDecision>> missing_decisions;
    bool operator==(const TransferRepoBaseResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferRepoBaseResponse, (), (success, notices, missing_decisions))

struct TransferFromTaskToLocalResponse : TransferRepoBaseResponse {
    std::optional<std::string> reached_operation_or_failure_label;
    bool operator==(const TransferFromTaskToLocalResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(TransferFromTaskToLocalResponse, (TransferRepoBaseResponse),
                      (reached_operation_or_failure_label))

struct TransferFromLocalToTaskResponse : TransferRepoBaseResponse {};
BOOST_DESCRIBE_STRUCT(TransferFromLocalToTaskResponse, (TransferRepoBaseResponse), ())

// git's `check-ref-format --branch` rules, and no leading "-" (it would read as an option).
bool is_valid_branch_name(std::string_view name);
// HttpException 422 "Invalid branch name" unless both the target and the assumed branch are valid.
void validate_transfer_branches(const TransferRepoBaseRequest& request);

// Asks the agent to commit everything with this message and waits for it to finish.
using CommitInTask = std::function<void(const std::string& commit_message)>;
// Opens the user's repository for writing (holding its lock) for the body only.
using WithUserWriteRepo = std::function<TransferFromTaskToLocalResponse(
    const std::function<TransferFromTaskToLocalResponse(const WritableGitRepo&)>&)>;

// The protocol of the transfer to local. `task_local_branch` is the agent's branch; the user's
// repository is opened only after any commit in the task, so its lock is never held while waiting.
TransferFromTaskToLocalResponse transfer_to_local(const TransferFromTaskToLocalRequest& request,
                                                  const ReadOnlyGitRepo& task_repo,
                                                  const std::string& task_local_branch,
                                                  const CommitInTask& commit_in_task,
                                                  const WithUserWriteRepo& with_user_repo);

// Pushes `local_branch_name` of the user's repository into the agent's as the tag
// "drovanel-merge-source-<hash>" and merges it into the agent's checked-out branch; the tag is
// removed after a successful merge only.
MergeActionResult merge_into_agent(const WritableGitRepo& task_repo, const ReadOnlyGitRepo& user_repo,
                                   const std::string& local_branch_name);

// The merge-into-user analytics record of one answer.
ManualSyncMergeIntoUserAttemptedMessage make_merge_into_user_attempted_message(
    const TransferFromTaskToLocalRequest& request, const TransferFromTaskToLocalResponse& response);

// How long committing in the task waits for the agent, and how often it looks at its queue.
struct CommitWaitLimits {
    Seconds bound{600.0};
    Seconds poll{1.0};
};
// Tests make them short.
void set_commit_wait_limits(const CommitWaitLimits& limits);

// Stores a commit request for the agent and waits for its completion: 404 for an unknown task, 409
// when the task ends first, 503 at shutdown, 504 past the bound. The outcome is not inspected.
void commit_in_task(const TaskID& task_id, const std::string& commit_message, const UserSession& session,
                    const CompleteServiceCollection& services, const ReadOnlyEvent& shutdown);

HttpResponse transfer_from_task_to_local(const HttpRequest& request, const UserSession& session,
                                         const CompleteServiceCollection& services, MutableEvent& shutdown);
HttpResponse transfer_from_local_to_task(const HttpRequest& request, const UserSession& session,
                                         const CompleteServiceCollection& services);
HttpResponse git_commit_in_task(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services, MutableEvent& shutdown);

}  // namespace drovanel::web

DROVANEL_DECLARE_JSON(drovanel::web::MergeActionNotice);
DROVANEL_DECLARE_JSON(drovanel::web::TransferFromTaskToLocalRequest);
DROVANEL_DECLARE_JSON(drovanel::web::TransferFromLocalToTaskRequest);
DROVANEL_DECLARE_JSON(drovanel::web::TransferFromTaskToLocalResponse);
DROVANEL_DECLARE_JSON(drovanel::web::TransferFromLocalToTaskResponse);
