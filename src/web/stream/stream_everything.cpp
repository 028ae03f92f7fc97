#include "web/stream/stream_everything.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "services/task_service/task_errors.hpp"

namespace drovanel::web {
namespace stream_everything_detail {

constexpr std::string_view kInternalServerError = "Internal Server Error";

std::vector<std::shared_ptr<const ReadOnlyEvent>> stop_events(
    std::shared_ptr<const ReadOnlyEvent> group_event, std::shared_ptr<const ReadOnlyEvent> shutdown_event) {
    std::vector<std::shared_ptr<const ReadOnlyEvent>> events{std::move(group_event)};
    if (shutdown_event) events.push_back(std::move(shutdown_event));
    return events;
}

// Sends the error record, then closes with 1011; a client already gone gets neither.
void send_error_and_close(WebsocketConnection& websocket, const std::exception_ptr& failure) {
    const auto sent = websocket.send_text(error_record(failure).dump());
    if (sent == SendResult::PEER_GONE) return;
    if (sent == SendResult::TIMED_OUT)
        log::info("Failed to send WebSocket error message to client: {}", "time-out");
    try {
        websocket.close(1011, kInternalServerError);
    } catch (const std::exception& e) {
        log::info("Failed to gracefully close websocket after error: {}", e.what());
    }
}

// What the pollers and watchers look at of a batch.
std::vector<StreamSourceItem> source_items(const std::vector<StreamItem>& batch) {
    std::vector<StreamSourceItem> out;
    for (const auto& item : batch) {
        if (const auto* info = std::get_if<LocalRepoInfo>(&item)) {
            out.emplace_back(*info);
        } else if (const auto* transaction = std::get_if<CompletedTransaction>(&item)) {
            out.emplace_back(*transaction);
        } else if (const auto* container = std::get_if<std::shared_ptr<const TaskMessageContainer>>(&item)) {
            out.emplace_back(*container);
        } else if (const auto* record = std::get_if<TaskLogRecord>(&item)) {
            out.emplace_back(*record);
        }
    }
    return out;
}

}  // namespace stream_everything_detail

UpdateStream::UpdateStream(UserSession session, std::shared_ptr<const ReadOnlyEvent> shutdown_event,
                           const CompleteServiceCollection& services, ConcurrencyGroup& concurrency_group,
                           StreamOptions options)
    : session_(std::move(session)),
      stop_(stream_everything_detail::stop_events(concurrency_group.shutdown_event(),
                                                  std::move(shutdown_event))),
      services_(services),
      options_(options),
      queue_(std::make_shared<StreamQueue>(options.queue_limits)),
      concurrency_group_(concurrency_group),
      source_queue_(std::make_shared<StreamSourceQueue>()),
      pump_stop_(std::make_shared<Event>()) {}

UpdateStream::~UpdateStream() {
    // The pump wakes on its own stop at once; the sources' stops wait for work in progress.
    pump_stop_->set();
    if (watchers_) watchers_->shutdown();
    if (pollers_) pollers_->shutdown();
    if (pump_) pump_->join(Seconds(5.0));
}

void UpdateStream::start_sources(const std::vector<StreamItem>& initial_batch) {
    pump_ = concurrency_group_.start_new_thread(
        [source = source_queue_, target = queue_, stop = pump_stop_] {
            while (!stop->is_set()) {
                auto item = source->get(Seconds(1.0), *stop);
                if (!item) continue;
                std::visit([&](auto& value) { target->put(std::move(value)); }, *item);
            }
        },
        {.name = "stream_sources"});
    const auto items = stream_everything_detail::source_items(initial_batch);
    pollers_.emplace(services_, session_, source_queue_, concurrency_group_,
                     options_.git_status_poll_interval);
    pollers_->initialize();
    pollers_->update_pollers_based_on_stream(items);
    watchers_.emplace(services_, source_queue_, concurrency_group_, session_, services_.settings.LOG_PATH);
    watchers_->initialize(session_.user_reference);
    watchers_->update_watchers_based_on_stream(items);
}

void UpdateStream::update_sources(const std::vector<StreamItem>& batch) {
    if (!pollers_ || !watchers_) return;
    const auto items = stream_everything_detail::source_items(batch);
    pollers_->update_pollers_based_on_stream(items);
    watchers_->update_watchers_based_on_stream(items);
}

std::optional<StreamingUpdate> UpdateStream::start() {
    is_started_ = true;
    subscription_.emplace(services_.task_service->subscribe_to_all_tasks_for_user(
        session_.user_reference, queue_->task_container_queue()));
    observation_ = services_.data_model_service->start_observing_user_changes(
        session_.user_reference, session_.organization_reference, queue_->completed_transaction_queue());
    auto batch = queue_->take_all();
    batch.emplace_back(services_.settings);
    initial_batch_ = batch;
    return state_.convert(batch, services_.settings);
}

std::optional<StreamingUpdate> UpdateStream::next() {
    if (!is_started_) return start();
    // The pollers and watchers start once the first frame is out.
    if (initial_batch_) {
        start_sources(*initial_batch_);
        initial_batch_.reset();
    }
    const auto batch = wait_for_batch(*queue_, stop_, options_.batch_wait);
    update_sources(batch);
    if (batch.empty()) return StreamingUpdate{};
    return state_.convert(batch, services_.settings);
}

std::unique_ptr<UpdateStream> stream_everything(const UserSession& user_session,
                                                std::shared_ptr<const ReadOnlyEvent> shutdown_event,
                                                const CompleteServiceCollection& services,
                                                ConcurrencyGroup& concurrency_group, StreamOptions options) {
    return std::make_unique<UpdateStream>(user_session, std::move(shutdown_event), services,
                                          concurrency_group, options);
}

json::Json error_record(const std::exception_ptr& failure) {
    // The stack stays in the log: the record carries none, so any failure can be built into one.
    SerializedException record = SerializedException::build(failure, FixedTraceback{});
    record.traceback_dict = nullptr;
    record.args.clear();
    bool is_expected = false;
    try {
        std::rethrow_exception(failure);
    } catch (const ExpectedError& e) {
        is_expected = true;
        record.args.emplace_back(json::Json(e.what()));
    } catch (...) {
    }
    if (!is_expected) record.args.emplace_back(json::Json(stream_everything_detail::kInternalServerError));
    return json::dump_value(record, {.is_camel_case = true});
}

void to_websocket_stream(const UserSession& user_session, const UpdateGenerator& generator,
                         WebsocketConnection& websocket, MutableEvent& close_event) {
    struct SetAtEnd {
        MutableEvent& event;
        ~SetAtEnd() { event.set(); }
    } set_at_end{close_event};
    user_session.contextualize([&] {
        try {
            while (true) {
                auto update = generator();
                if (!update) {
                    log::debug("Stream ended normally.");
                    websocket.close(1000, "Stream ended normally");
                    return;
                }
                // Written straight to text: no JSON tree built and freed per frame and connection,
                // and bytes that are no UTF-8 go out replaced instead of failing the stream.
                const auto sent = websocket.send_text(model_dump_json(*update, {.is_camel_case = true}));
                if (sent == SendResult::PEER_GONE) {
                    log::debug("WebSocket client disconnected");
                    return;
                }
                if (sent == SendResult::TIMED_OUT) throw ClientTooSlow("Client too slow");
            }
        } catch (const ServerStopped&) {
            // The stream's stop is also set when its client went.
            if (websocket.gone().is_set()) {
                log::debug("WebSocket client disconnected");
                return;
            }
            log::info("Server is stopping, no more updates will be sent.");
            log::debug("Server is stopping, closing update stream.");
            websocket.close(1001, "Server is stopping");
        } catch (const ClientTooSlow&) {
            log::info("Closing the update stream of a client that does not keep up");
            websocket.close(1013, "Client too slow");
        } catch (const TaskNotFound& e) {
            log_exception(e, ExceptionPriority::LOW_PRIORITY, "Task not found");
            stream_everything_detail::send_error_and_close(websocket, std::current_exception());
        } catch (const std::exception& e) {
            log_exception(e, ExceptionPriority::MEDIUM_PRIORITY, "Error in event stream generator");
            stream_everything_detail::send_error_and_close(websocket, std::current_exception());
        }
    });
}

StreamRouteOptions& stream_route_options() {
    static StreamRouteOptions options;
    return options;
}

HttpResponse stream_everything_websocket(const HttpRequest& request, App& app,
                                         const DrovanelSettings& settings) {
    // Every refusal happens here, before the handshake is answered: nothing is subscribed yet.
    UserSession session = app.providers.get_user_session_for_websocket(app, request, settings);
    const CompleteServiceCollection& services =
        app.providers.get_services_from_request_or_websocket(app, request);
    ConcurrencyGroup& root = app.state.websocket_group != nullptr
                                 ? *app.state.websocket_group
                                 : app.providers.get_root_concurrency_group(app, request);
    auto accept = app.state.accept_websocket;
    if (!accept) throw HttpException(503, "Websockets are not served");
    // Held until the stream's thread ends; given back too when the connection is never taken over.
    auto slot = app.state.websocket_streams.try_take(
        static_cast<std::size_t>(std::max(1, settings.MAX_WEBSOCKET_STREAMS)));
    if (!slot) throw HttpException(503, "Too many streams are open; try again later");
    std::shared_ptr<const ReadOnlyEvent> shutdown_event = app.shutdown_event;
    const StreamOptions options = stream_route_options().stream;

    HttpResponse response{.status = 101};
    response.take_over = [request, session = std::move(session), &services, &root, accept = std::move(accept),
                          shutdown_event, options, slot](int descriptor, std::string leftover) {
        std::shared_ptr<WebsocketConnection> connection = accept(request, descriptor, std::move(leftover));
        root.start_new_thread(
            [session, &services, &root, connection, shutdown_event, options, slot] {
                // The stream stops as soon as its client went, not at its next frame, so that its
                // threads and its slot come free at once.
                std::vector<std::shared_ptr<const ReadOnlyEvent>> stops{
                    std::shared_ptr<const ReadOnlyEvent>(connection, &connection->gone())};
                if (shutdown_event) stops.push_back(shutdown_event);
                const auto stop = std::make_shared<CompoundEvent>(std::move(stops));
                auto group = root.make_concurrency_group("stream_everything_websocket");
                group->run([&](ConcurrencyGroup& connection_group) {
                    auto generator = stream_everything(session, stop, services, connection_group, options);
                    to_websocket_stream(
                        session, [&] { return generator->next(); }, *connection,
                        *connection_group.shutdown_event());
                });
            },
            {.name = "stream_everything_websocket"});
    };
    return response;
}

}  // namespace drovanel::web
