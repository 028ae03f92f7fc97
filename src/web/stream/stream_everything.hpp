#pragma once

// The websocket stream of one browser window: the full state first, then one delta per batch of
// what the task service, the data model and the repository pollers report for the user.
//
//   auto stream = stream_everything(session, app.shutdown_event, services, connection_group);
//   while (auto update = stream->next()) send(*update);     // ServerStopped once the server stops
//
// The route `/api/v1/stream/ws` builds one per connection, on a thread of the connection's own
// group, and `to_websocket_stream` pumps it into the socket.

#include <functional>
#include <memory>
#include <optional>

#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/app/app.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"
#include "web/stream/stream_sources.hpp"
#include "web/stream/streaming_update.hpp"
#include "web/websocket_connection.hpp"

namespace drovanel::web {

struct StreamOptions {
    BatchWaitOptions batch_wait;
    StreamQueueLimits queue_limits;
    Seconds git_status_poll_interval = GIT_STATUS_POLL_SECONDS;
};

// A pull object: each `next` is one step, never two at once.
class UpdateStream {
  public:
    UpdateStream(UserSession session, std::shared_ptr<const ReadOnlyEvent> shutdown_event,
                 const CompleteServiceCollection& services, ConcurrencyGroup& concurrency_group,
                 StreamOptions options);
    // Unwinds in reverse: the log watchers stop, then the pollers, the observer is removed, and the
    // subscription ends.
    ~UpdateStream();
    UpdateStream(const UpdateStream&) = delete;
    UpdateStream& operator=(const UpdateStream&) = delete;

    // The first call subscribes and gives the full state; later ones the next batch's delta, or an
    // empty update after the keep-alive. Never nothing while the sources run. ServerStopped once
    // the stop signal is set; ClientTooSlow once the queue passed its bound.
    std::optional<StreamingUpdate> next();

  private:
    std::optional<StreamingUpdate> start();
    void start_sources(const std::vector<StreamItem>& initial_batch);
    void update_sources(const std::vector<StreamItem>& batch);

    UserSession session_;
    CompoundEvent stop_;
    const CompleteServiceCollection& services_;
    StreamOptions options_;
    std::shared_ptr<StreamQueue> queue_;
    std::optional<UserTasksSubscription> subscription_;
    std::unique_ptr<DataModelService::UserChangesObservation> observation_;
    // The pollers and log watchers put into a queue of their own; a thread moves what they put
    // into the connection's queue.
    ConcurrencyGroup& concurrency_group_;
    std::shared_ptr<StreamSourceQueue> source_queue_;
    std::optional<LocalRepoInfoPollingManager> pollers_;
    std::optional<TaskLogWatcherManager> watchers_;
    std::shared_ptr<Event> pump_stop_;
    std::shared_ptr<ObservableThread> pump_;
    StreamConversionState state_;
    std::optional<std::vector<StreamItem>> initial_batch_;
    bool is_started_ = false;
};

std::unique_ptr<UpdateStream> stream_everything(const UserSession& user_session,
                                                std::shared_ptr<const ReadOnlyEvent> shutdown_event,
                                                const CompleteServiceCollection& services,
                                                ConcurrencyGroup& concurrency_group,
                                                StreamOptions options = {});

// Pumps `generator` into `websocket` until it ends, and closes: 1000 "Stream ended normally" when
// it is exhausted, 1001 "Server is stopping" on ServerStopped, 1013 "Client too slow" when a frame
// is not written in time or the queue overflows, the error record then 1011 "Internal Server Error"
// on any other failure (logged here), nothing when the client went. Sets `close_event` last.
// `generator` gives the next update, or nothing once exhausted (an UpdateStream's `next`).
using UpdateGenerator = std::function<std::optional<StreamingUpdate>()>;
void to_websocket_stream(const UserSession& user_session, const UpdateGenerator& generator,
                         WebsocketConnection& websocket, MutableEvent& close_event);

// The frame of a failure: its class name, its text for an expected error and "Internal Server
// Error" otherwise, no traceback.
json::Json error_record(const std::exception_ptr& failure);

// What the stream route does for every connection; replaceable for tests.
struct StreamRouteOptions {
    StreamOptions stream;
};
StreamRouteOptions& stream_route_options();

// The route: resolves the session (refusing before the handshake is accepted) and answers 101 with
// the take-over that starts the connection's stream.
HttpResponse stream_everything_websocket(const HttpRequest& request, App& app,
                                         const DrovanelSettings& settings);

}  // namespace drovanel::web
