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
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/secrets/url_credentials.hpp"

namespace drovanel::http {

inline constexpr std::size_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is streamed from this file instead (`body` is ignored): large uploads
    // never sit in memory. An unreadable file is an HttpError.
    std::filesystem::path body_file;
    // When `provider` is set ("aws:amz:<region>:<service>"), the request is signed with AWS
    // Signature Version 4 by curl itself. Put the payload's hash in "x-amz-content-sha256" for S3:
    // curl signs that value instead of hashing a streamed body.
    struct AwsSignature {
        std::string provider;
        std::string access_key_id;
        std::string secret_access_key;
    } aws_signature;
    // The whole exchange, connection included. A time-out below 1 ms counts as 1 ms (curl would read
    // 0 as "no limit").
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // A longer answer ends the call with an HttpError instead of filling memory.
    std::size_t max_response_bytes = kDefaultMaxResponseBytes;
    // Polled during the exchange (a few times a second): true ends it as a time-out. Lets an owner
    // that is shutting down cut a call already under way.
    std::function<bool()> is_abandoned;
    // When set, the call goes over this local socket; the URL still gives the path and Host.
    std::string unix_socket_path;
    // The body exactly as it arrived, whatever its Content-Encoding, even where the caller's
    // headers ask for an encoding.
    bool is_raw = false;
};

struct Response {
    long status = 0;
    std::string body;
    // Every header line of the final answer in arrival order, a repeated name once per line.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The call got no answer. The text names the method and the URL with its credentials redacted.
class HttpError : public Error {
  public:
    HttpError(const std::string& message, bool is_timeout, bool is_too_long = false)
        : Error(message), is_timeout_(is_timeout), is_too_long_(is_too_long) {}
    bool is_timeout() const { return is_timeout_; }
    // The answer was longer than the request's `max_response_bytes`.
    bool is_too_long() const { return is_too_long_; }

  private:
    bool is_timeout_;
    bool is_too_long_;
};

Response send(const Request& request);

// Whether the URL is plain http to a loopback address (a test's stand-in): the one exception to
// https for the outside services a base URL from the environment may name.
bool is_loopback_http(std::string_view url);

// Credentials in URLs (core/secrets/url_credentials.hpp), under the names their callers know.
using drovanel::redact_url_credentials;
using drovanel::scp_user_information_end;
using drovanel::url_user_information_end;

}  // namespace drovanel::http
