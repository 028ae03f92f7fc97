#pragma once

// The routes that put user input into a task: chat messages, commands, compaction, the removal of a
// queued message, feedback, fix requests and any user message. Some wait for the agent's answer:
//
//   await_message_response(message_id, task_id, services, shutdown, request, &response, [&] {
//       session.open_transaction(services, [&](DataModelTransaction& t) { ...store the message... });
//   });
//
// The wait subscribes before the block stores the message, so the answer cannot be missed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/threads/events.hpp"
#include "interfaces/messages/message_types.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"
#include "web/routes/task_routes.hpp"

namespace drovanel::web {

struct FixTaskRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"description"};
    std::string description;
    bool operator==(const FixTaskRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(FixTaskRequest, (RequestModel), (description))

struct SendMessageRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"message", "model"};
    std::string message;
    LLMModel model = LLMModel::CLAUDE_4_SONNET;
    std::vector<std::string> files;
    bool operator==(const SendMessageRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(SendMessageRequest, (RequestModel), (message, model, files))

// `message` is the JSON of a user message, told apart by its `object_type`; the route decodes it.
struct MessageRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"message"};
    json::Json message;
    bool is_awaited = false;
    std::optional<int> timeout_seconds;
    bool operator==(const MessageRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageRequest, (RequestModel), (message, is_awaited, timeout_seconds))

struct FeedbackRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"feedback_type"};
    std::string feedback_type;
    std::optional<std::string> comment;
    std::optional<std::string> issue_type;
    bool operator==(const FeedbackRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(FeedbackRequest, (RequestModel), (feedback_type, comment, issue_type))

struct SendCommandRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"message", "is_included_in_context"};
    std::string message;
    bool is_included_in_context = false;
    bool operator==(const SendCommandRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(SendCommandRequest, (RequestModel), (message, is_included_in_context))

struct FeedbackRequestPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::without_consent("feedback_type"),
        analytics::without_consent("message_id"),
        analytics::without_consent("comment"),
        analytics::without_consent("issue_type"),
        analytics::without_consent("saved_agent_messages_s3_path"),
    };
    std::optional<std::string> feedback_type;
    std::optional<std::string> message_id;
    std::optional<std::string> comment;
    std::optional<std::string> issue_type;
    std::optional<std::string> saved_agent_messages_s3_path;
    bool operator==(const FeedbackRequestPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(FeedbackRequestPayload, (),
                      (feedback_type, message_id, comment, issue_type, saved_agent_messages_s3_path))

// What a feedback dump holds.
struct FeedbackSavedAgentMessagesPayload {
    static constexpr std::string_view required_fields[] = {"task_id", "messages"};
    TaskID task_id;
    std::vector<AnyMessage> messages;
    bool operator==(const FeedbackSavedAgentMessagesPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(FeedbackSavedAgentMessagesPayload, (), (task_id, messages))

// The user message a MessageRequest carries; any other message, or one that does not load, is
// invalid input (ValidationError naming it). User messages only: a client must not be able to forge
// the agent's or the runner's (a snapshot a fork would then start from).
AnyMessage decode_user_message(const json::Json& message);

// How long the waits without a time-out of the request's own last, and how often they look at their
// queue. Tests make them short.
struct MessageWaitLimits {
    Seconds compaction{1800.0};
    Seconds other{600.0};
    // An agent that is not running never acknowledges an interrupt.
    Seconds interrupt{60.0};
    Seconds poll{1.0};
};
void set_message_wait_limits(const MessageWaitLimits& limits);
MessageWaitLimits message_wait_limits();

// Runs `block` (which stores the message) and, unless `request` says it is not awaited, waits for
// the agent's completion of `message_id` and puts it into `response` when given. Ends with the
// completion; 409 when the task ends first; 503 at shutdown; the request's own time-out as a failure
// (500); `bound` otherwise (504, with `bound_detail` when given).
void await_message_response(const AgentMessageID& message_id, const TaskID& task_id,
                            const CompleteServiceCollection& services, const ReadOnlyEvent& shutdown,
                            const MessageRequest* request, std::vector<AnyMessage>* response,
                            const std::function<void()>& block, Seconds bound,
                            std::string_view bound_detail = {});

HttpResponse add_fix(const HttpRequest& request, const UserSession& session,
                     const CompleteServiceCollection& services);
HttpResponse send_message(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services);
HttpResponse send_message_generic(const HttpRequest& request, const UserSession& session,
                                  const CompleteServiceCollection& services, MutableEvent& shutdown);
HttpResponse compact_task(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services, MutableEvent& shutdown);
HttpResponse send_command(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services);
HttpResponse delete_message(const HttpRequest& request, const UserSession& session,
                            const CompleteServiceCollection& services, MutableEvent& shutdown);
HttpResponse submit_feedback(const HttpRequest& request, const UserSession& session,
                             const CompleteServiceCollection& services);
// Asks the agent to interrupt its work and answers null once it has acknowledged; 504 "Interrupt
// was not acknowledged by the agent" past `message_wait_limits().interrupt`.
HttpResponse interrupt_task(const HttpRequest& request, const UserSession& session,
                            const CompleteServiceCollection& services, MutableEvent& shutdown);
HttpResponse ping_sentry();

}  // namespace drovanel::web

DROVANEL_DECLARE_JSON(drovanel::web::FixTaskRequest);
DROVANEL_DECLARE_JSON(drovanel::web::SendMessageRequest);
DROVANEL_DECLARE_JSON(drovanel::web::MessageRequest);
DROVANEL_DECLARE_JSON(drovanel::web::FeedbackRequest);
DROVANEL_DECLARE_JSON(drovanel::web::SendCommandRequest);
DROVANEL_DECLARE_JSON(drovanel::web::FeedbackRequestPayload);
DROVANEL_DECLARE_JSON(drovanel::web::FeedbackSavedAgentMessagesPayload);
