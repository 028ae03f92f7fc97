#pragma once

// A websocket connection as the code that sends on it sees it: text frames, a close with code and
// reason, and word that the peer went. The transport behind it lives in web/server.

#include <memory>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"

namespace drovanel::web {

// The handshake request was no websocket handshake, or its answer could not be written.
class WebsocketAcceptError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

enum class SendResult {
    SENT,
    // The peer closed or reset the connection, or it was closed here.
    PEER_GONE,
    // The frame was not written within the write time-out: it is still under way. A close waits
    // for it (at most the close time-out) before its close frame, else drops the connection.
    TIMED_OUT,
};

class WebsocketConnection {
  public:
    virtual ~WebsocketConnection() = default;

    // One text frame; blocks until it is written, the peer went, or the write time-out passed.
    // Not to be called while another send of this connection is under way.
    virtual SendResult send_text(std::string text) = 0;
    // Sends a close frame after any frame under way and waits, at most the close time-out, for the
    // peer's answer; the connection is gone after. Does nothing once the peer went.
    virtual void close(int code, std::string_view reason) = 0;
    // Set once the connection is gone: the peer closed or reset it, or it was closed here.
    virtual const ReadOnlyEvent& gone() const = 0;
};

}  // namespace drovanel::web
