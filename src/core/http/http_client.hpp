#pragma once

// The one HTTP client of the system: every outgoing call goes through `http::send`.
//
//   auto response = http::send({.method = "POST", .url = url, .body = text,
//                               .headers = {{"Content-Type", "application/json"}},
//                               .timeout = std::chrono::seconds(5)});
//   if (response.status == 413) ...
//
// Any answer, whatever its status, is a Response; only a call that got no answer (refused,
// timed out, unreachable) throws HttpError. Credentials in URLs never appear in error texts.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"

namespace drovanel::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The whole exchange, connection included.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
};

struct Response {
    long status = 0;
    std::string body;
};

// The call got no answer. The text names the method and the URL with its credentials redacted.
class HttpError : public Error {
  public:
    HttpError(const std::string& message, bool is_timeout) : Error(message), is_timeout_(is_timeout) {}
    bool is_timeout() const { return is_timeout_; }

  private:
    bool is_timeout_;
};

Response send(const Request& request);

// Replaces the user part of every URL in `text` ("scheme://user:password@host") with
// "[redacted]", so that "https://ab:cd@host/x" reads "https://[redacted]@host/x".
std::string redact_url_credentials(std::string_view text);

}  // namespace drovanel::http
