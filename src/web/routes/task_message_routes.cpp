#include "web/routes/task_message_routes.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "core/ids/typeid_errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "services/task_service/task_errors.hpp"
#include "services/task_service/task_service.hpp"
#include "web/route_answers.hpp"
#include "web/routes/task_answer.hpp"

namespace drovanel::web {

namespace task_message_routes_detail {

std::mutex& wait_limits_mutex() {
    static std::mutex mutex;
    return mutex;
}

MessageWaitLimits& wait_limits() {
    static MessageWaitLimits value;
    return value;
}

void feedback_dump(const TaskID& task_id, const std::string& feedback_type, const std::string& comment,
                   const std::string& issue_type, const std::string& rated_message_id,
                   const CompleteServiceCollection& services, DataModelTransaction& transaction) {
    log::info("Received feedback for task {}: type={} comment='{}' issue_type='{}'", task_id.str(),
              feedback_type, comment, issue_type);
    const std::vector<AnyMessage> messages =
        services.task_service->get_saved_messages_for_task(task_id, transaction);
    log::trace("Extracted {} messages for task {}", messages.size(), task_id.str());
    for (const AnyMessage& message : messages) {
        log::trace("Message ID: {}, Source: {}, Text: {}", message.base().message_id.str(),
                   json::to_text(model_dump(message.base().source)), model_dump_json(message));
    }
    const std::string dump =
        model_dump_json(FeedbackSavedAgentMessagesPayload{.task_id = task_id, .messages = messages});
    const std::optional<std::string> url =
        reporting::upload_to_s3("task_user_feedback", ".json", json::Json(dump).dump());
    analytics::emit_posthog_event(analytics::PosthogEventModel<FeedbackRequestPayload>{
        .name = analytics::DrovanelPosthogEvent::TASK_USER_FEEDBACK,
        .component = analytics::ProductComponent::TASK,
        .task_id = task_id.str(),
        .payload = FeedbackRequestPayload{.feedback_type = feedback_type,
                                          .message_id = rated_message_id,
                                          .comment = comment,
                                          .issue_type = issue_type,
                                          .saved_agent_messages_s3_path = url}});
}

void require_task(const TaskID& task_id, const CompleteServiceCollection& services,
                  DataModelTransaction& transaction, bool is_detail_with_id) {
    if (services.task_service->get_task(task_id, transaction)) return;
    if (!is_detail_with_id) throw HttpException(404, "Task not found");
    log::error("Task {} not found", task_id.str());
    throw HttpException(404, fmt::format("Task {} not found", task_id.str()));
}

}  // namespace task_message_routes_detail

using namespace task_message_routes_detail;

AnyMessage decode_user_message(const json::Json& message) {
    try {
        return decode_message<UserMessageUnion>(message);
    } catch (const TypeIDError& e) {
        throw ValidationError(std::string(UserMessageUnion::name),
                              {{.location = "message", .message = e.what()}});
    } catch (const TypeIDPrefixMismatchError& e) {
        throw ValidationError(std::string(UserMessageUnion::name),
                              {{.location = "message", .message = e.what()}});
    }
}

void set_message_wait_limits(const MessageWaitLimits& value) {
    const std::lock_guard lock(wait_limits_mutex());
    wait_limits() = value;
}

MessageWaitLimits message_wait_limits() {
    const std::lock_guard lock(wait_limits_mutex());
    return wait_limits();
}

void await_message_response(const AgentMessageID& message_id, const TaskID& task_id,
                            const CompleteServiceCollection& services, const ReadOnlyEvent& shutdown,
                            const MessageRequest* request, std::vector<AnyMessage>* response,
                            const std::function<void()>& block, Seconds bound,
                            std::string_view bound_detail) {
    if (request != nullptr && !request->is_awaited) {
        block();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const TaskSubscription subscription = services.task_service->subscribe_to_task(task_id);
    block();
    log::debug("Waiting for response to message {} in task {}", message_id.str(), task_id.str());
    const MessageWaitLimits wait = message_wait_limits();
    const std::optional<int> timeout = request != nullptr ? request->timeout_seconds : std::nullopt;
    // The stored outcome, then the latest status seen; the history comes first, so only a final
    // status with nothing after it means the task has ended. (A history loaded at start-up holds no
    // status: those are never stored.)
    const bool is_ended =
        services.data_model_service->run_transaction(RequestID(), false, [&](DataModelTransaction& t) {
            const std::optional<Task> task = services.task_service->get_task(task_id, t);
            return task && is_outcome_final(task->outcome);
        });
    const AnyMessage completion = wait_for_task_answer(subscription, message_id, task_id, shutdown,
                                                       {.start = start,
                                                        .bound = bound,
                                                        .poll = wait.poll,
                                                        .timeout_seconds = timeout,
                                                        .is_ended = is_ended,
                                                        .bound_detail = std::string(bound_detail)});
    if (response != nullptr) response->push_back(completion);
}

HttpResponse add_fix(const HttpRequest& request, const UserSession& session,
                     const CompleteServiceCollection& services) {
    const ProjectID project_id = typed_project_id(request);
    const TaskID task_id = typed_task_id(request);
    const auto body = load_body<FixTaskRequest>(request);
    session.open_transaction(services, [&](DataModelTransaction&) {
        const FixRequest fix{.object_id = FixID(),
                             .description = body.description,
                             .project_id = project_id,
                             .task_id = task_id};
        const auto instance = analytics::get_user_posthog_instance();
        const bool is_allowed = analytics::is_consent_allowable(
            analytics::ConsentLevel::LLM_LOGS, services.config_service->get_user_config().privacy_settings());
        if (instance && is_allowed) {
            analytics::emit_posthog_event(analytics::PosthogEventModel<FixRequest>{
                .name = analytics::DrovanelPosthogEvent::FIX_ISSUE_SELECT,
                .component = analytics::ProductComponent::FIX,
                .action = analytics::UserAction::CLICKED,
                .payload = fix});
        }
    });
    return null_answer();
}

HttpResponse send_message(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services) {
    const auto body = load_body<SendMessageRequest>(request);
    _prevent_action_if_out_of_free_space(services);
    validate_project_id(request.path_parameters.at("project_id"));
    const TaskID task_id = parse_task_id_text(request);
    const AgentMessageID message_id;
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        require_task(task_id, services, transaction, false);
        if (body.message.empty()) throw HttpException(422, "Message required");
        log::info("Sending message {} to task {}: {}", message_id.str(), task_id.str(),
                  first_characters_of(body.message, 100));
        ChatInputUserMessage chat;
        chat.message_id = message_id;
        chat.text = body.message;
        chat.model_name = body.model;
        chat.files = body.files;
        analytics::emit_posthog_event(analytics::PosthogEventModel<ChatInputUserMessage>{
            .name = analytics::DrovanelPosthogEvent::TASK_USER_MESSAGE,
            .component = analytics::ProductComponent::TASK,
            .task_id = task_id.str(),
            .payload = chat});
        services.task_service->create_message(chat, task_id, transaction);
    });
    return null_answer();
}

HttpResponse send_message_generic(const HttpRequest& request, const UserSession& session,
                                  const CompleteServiceCollection& services, MutableEvent& shutdown) {
    const auto body = load_body<MessageRequest>(request);
    const AnyMessage message = decode_user_message(body.message);
    log::info("Sending {} to task {} in project {}", message.object_type(),
              request.path_parameters.at("task_id"), request.path_parameters.at("project_id"));
    const TaskID task_id = parse_task_id_text(request);
    const AgentMessageID message_id = message.base().message_id;
    std::vector<AnyMessage> response;
    await_message_response(
        message_id, task_id, services, shutdown, &body, &response,
        [&] {
            session.open_transaction(services, [&](DataModelTransaction& transaction) {
                require_task(task_id, services, transaction, true);
                if (const auto* feedback = message.get_if<MessageFeedbackUserMessage>()) {
                    feedback_dump(task_id, feedback->feedback_type.value_or(""),
                                  feedback->comment.value_or(""), feedback->issue_type.value_or(""),
                                  feedback->feedback_message_id ? feedback->feedback_message_id->str() : "",
                                  services, transaction);
                }
                services.task_service->create_message(message, task_id, transaction);
            });
        },
        message_wait_limits().other);
    if (!body.is_awaited || response.empty()) return null_answer();
    const std::optional<SerializedException> error = *completion_of(response.front(), message_id);
    return HttpResponse::json(200, error ? model_dump_json(*error, {.is_camel_case = true}) : "null");
}

HttpResponse compact_task(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services, MutableEvent& shutdown) {
    log::info("Compacting task {} in project {}", request.path_parameters.at("task_id"),
              request.path_parameters.at("project_id"));
    const TaskID task_id = parse_task_id_text(request);
    const AgentMessageID message_id;
    await_message_response(
        message_id, task_id, services, shutdown, nullptr, nullptr,
        [&] {
            session.open_transaction(services, [&](DataModelTransaction& transaction) {
                require_task(task_id, services, transaction, true);
                CompactTaskUserMessage compact;
                compact.message_id = message_id;
                services.task_service->create_message(compact, task_id, transaction);
            });
        },
        message_wait_limits().compaction);
    return null_answer();
}

HttpResponse send_command(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services) {
    const auto body = load_body<SendCommandRequest>(request);
    validate_project_id(request.path_parameters.at("project_id"));
    const TaskID task_id = parse_task_id_text(request);
    const AgentMessageID message_id;
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        require_task(task_id, services, transaction, false);
        if (body.message.empty()) throw HttpException(422, "Message required");
        log::info("Sending message to task {}: {}", task_id.str(), first_characters_of(body.message, 100));
        CommandInputUserMessage command;
        command.message_id = message_id;
        command.text = body.message;
        command.is_included_in_context = body.is_included_in_context;
        analytics::emit_posthog_event(analytics::PosthogEventModel<CommandInputUserMessage>{
            .name = analytics::DrovanelPosthogEvent::TASK_USER_COMMAND,
            .component = analytics::ProductComponent::TASK,
            .task_id = task_id.str(),
            .payload = command});
        services.task_service->create_message(command, task_id, transaction);
    });
    return null_answer();
}

HttpResponse delete_message(const HttpRequest& request, const UserSession& session,
                            const CompleteServiceCollection& services, MutableEvent& shutdown) {
    typed_project_id(request);
    const TaskID task_id = typed_task_id(request);
    const AgentMessageID target = typed_message_id(request);
    const AgentMessageID message_id;
    await_message_response(
        message_id, task_id, services, shutdown, nullptr, nullptr,
        [&] {
            session.open_transaction(services, [&](DataModelTransaction& transaction) {
                RemoveQueuedMessageUserMessage remove;
                remove.message_id = message_id;
                remove.target_message_id = target;
                services.task_service->create_message(remove, task_id, transaction);
            });
        },
        message_wait_limits().other);
    return null_answer();
}

HttpResponse submit_feedback(const HttpRequest& request, const UserSession& session,
                             const CompleteServiceCollection& services) {
    validate_project_id(request.path_parameters.at("project_id"));
    TaskID task_id;
    try {
        task_id = TaskID(request.path_parameters.at("task_id"));
    } catch (const std::exception& e) {
        throw HttpException(422, std::string("Invalid task ID ") + e.what());
    }
    const auto body = load_body<FeedbackRequest>(request);
    if (body.feedback_type != "positive" && body.feedback_type != "negative") {
        throw HttpException(422, "feedback_type must be 'positive' or 'negative'");
    }
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        feedback_dump(task_id, body.feedback_type, body.comment.value_or(""), body.issue_type.value_or(""),
                      request.path_parameters.at("message_id"), services, transaction);
    });
    return null_answer();
}

HttpResponse interrupt_task(const HttpRequest& request, const UserSession& session,
                            const CompleteServiceCollection& services, MutableEvent& shutdown) {
    log::info("Getting task {}", request.path_parameters.at("task_id"));
    const TaskID task_id = parse_task_id_text(request);
    const AgentMessageID message_id;
    await_message_response(
        message_id, task_id, services, shutdown, nullptr, nullptr,
        [&] {
            session.open_transaction(services, [&](DataModelTransaction& transaction) {
                if (!services.task_service->get_task(task_id, transaction)) {
                    log::error("Task {} not found", task_id.str());
                    throw HttpException(404, "Task not found");
                }
                InterruptProcessUserMessage interrupt;
                interrupt.message_id = message_id;
                services.task_service->create_message(interrupt, task_id, transaction);
            });
        },
        message_wait_limits().interrupt, "Interrupt was not acknowledged by the agent");
    return null_answer();
}

HttpResponse ping_sentry() {
    try {
        throw Error("This is a test logged exception");
    } catch (const Error& e) {
        log_exception(e, "This is a test logged exception");
    }
    throw Error("This is a test raised exception");
}

}  // namespace drovanel::web

DROVANEL_DEFINE_JSON(drovanel::web::FixTaskRequest);
DROVANEL_DEFINE_JSON(drovanel::web::SendMessageRequest);
DROVANEL_DEFINE_JSON(drovanel::web::MessageRequest);
DROVANEL_DEFINE_JSON(drovanel::web::FeedbackRequest);
DROVANEL_DEFINE_JSON(drovanel::web::SendCommandRequest);
DROVANEL_DEFINE_JSON(drovanel::web::FeedbackRequestPayload);
DROVANEL_DEFINE_JSON(drovanel::web::FeedbackSavedAgentMessagesPayload);
