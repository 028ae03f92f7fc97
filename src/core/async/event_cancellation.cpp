#include "core/async/event_cancellation.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>

#include "core/utils/unique_fd.hpp"

namespace drovanel {

// Touched on the loop's thread only.
struct CancelOnEvent::State {
    std::shared_ptr<const ReadOnlyEvent> event;
    AnyTask task;
    std::string message;
    bool is_over = false;
    std::vector<std::unique_ptr<boost::asio::posix::stream_descriptor>> watchers;

    void end(bool is_cancelling) {
        if (is_over) {
            return;
        }
        is_over = true;
        if (is_cancelling) {
            task.cancel(message);
        }
        for (auto& watcher : watchers) {
            boost::system::error_code ignored;
            watcher->close(ignored);
        }
    }
};

CancelOnEvent::CancelOnEvent(AsyncLoop& loop, std::shared_ptr<const ReadOnlyEvent> event, AnyTask task,
                             std::string message)
    : loop_(loop),
      state_(std::make_shared<State>(
          State{.event = std::move(event), .task = std::move(task), .message = std::move(message)})) {
    std::vector<int> descriptors;
    state_->event->add_wait_descriptors(descriptors);
    // Our own copies: the watchers close theirs, the event keeps its own.
    std::vector<UniqueFd> copies;
    for (int descriptor : descriptors) {
        UniqueFd copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
        if (!copy.is_open()) {
            throw std::system_error(errno, std::generic_category(), "fcntl");
        }
        copies.push_back(std::move(copy));
    }
    auto& context = loop.context();
    boost::asio::post(context, [&context, state = state_, copies = std::move(copies)]() mutable {
        for (auto& copy : copies) {
            state->watchers.push_back(
                std::make_unique<boost::asio::posix::stream_descriptor>(context, copy.release()));
        }
        if (state->is_over) {
            return;
        }
        if (state->event->is_set()) {
            state->end(true);
            return;
        }
        for (auto& watcher : state->watchers) {
            watcher->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                [state](const boost::system::error_code& error) {
                                    if (!error) {
                                        state->end(true);
                                    }
                                });
        }
    });
}

CancelOnEvent::~CancelOnEvent() {
    boost::asio::post(loop_.context(), [state = std::move(state_)] { state->end(false); });
}

}  // namespace drovanel
