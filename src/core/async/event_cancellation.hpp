#pragma once

// The bridge from a stop event of blocking code (a concurrency group's, say) to asynchronous code:
// while it exists, setting the event cancels one task, through the same path as `task.cancel`.
// Cancelling the task that runs a task group ends the group and every member.
//
//   auto runner = spawn(loop, PropagatingTaskGroup::run("sync", body));
//   CancelOnEvent bridge(loop, group.shutdown_event(), runner, "The concurrency group is shutting down");
//   runner.take_blocking();
//
// The loop watches the event's descriptors itself, so no thread waits for the event.

#include <memory>
#include <string>

#include "core/async/task.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

class CancelOnEvent {
  public:
    // Cancels `task` with `message` once `event` is set (at once when it already is).
    CancelOnEvent(AsyncLoop& loop, std::shared_ptr<const ReadOnlyEvent> event, AnyTask task,
                  std::string message);
    // Stops watching; a cancellation already made stays.
    ~CancelOnEvent();
    CancelOnEvent(const CancelOnEvent&) = delete;
    CancelOnEvent& operator=(const CancelOnEvent&) = delete;

    struct State;

  private:
    AsyncLoop& loop_;
    std::shared_ptr<State> state_;
};

}  // namespace drovanel
