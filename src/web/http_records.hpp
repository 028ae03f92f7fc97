#pragma once

// The plain records every handler and check works on. The server fills an HttpRequest from the
// socket and writes an HttpResponse back; a handler that refuses a request throws HttpException.
// No transport type appears here.
//
//   if (auto refusal = check_session_token(request, settings)) return *refusal;
//   throw HttpException(400, "Missing code or state");

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/ids/object_ids.hpp"

namespace drovanel::web {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
  public:
    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    // The first field of that name.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
    std::string method = "GET";
    // Decoded path, without the query.
    std::string path = "/";
    // Decoded query parameters; a repeated name keeps its first value.
    std::map<std::string, std::string> query;
    // The query as received, without the "?".
    std::string raw_query;
    HttpHeaders headers;
    std::map<std::string, std::string> cookies;
    std::string body;
    // The values of the matched route's "{name}" parts.
    std::map<std::string, std::string> path_parameters;

    std::optional<std::string> query_parameter(std::string_view name) const;
    // Every value of a repeated query parameter, in order (read from `raw_query`).
    std::vector<std::string> query_parameters(std::string_view name) const;
    std::optional<std::string> cookie(std::string_view name) const;
};

// "%xx" escapes decoded, and "+" as a blank when asked (a query's form); nothing when an escape is
// malformed.
std::optional<std::string> percent_decode(std::string_view text, bool is_plus_blank);

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // For a 101 answer (an accepted websocket handshake): takes the connection over once the server
    // let go of it, with its descriptor (the callee's to close in every case) and the bytes read
    // past the request. Runs on a handler thread: hand the connection on and return.
    std::function<void(int descriptor, std::string leftover)> take_over;

    // A temporary redirect (307) to `location`.
    static HttpResponse redirect(std::string location);
    // `body` is JSON text.
    static HttpResponse json(int status, std::string body);
};

// Buffers for large answers' text, kept from answers already written. The server keeps the
// allocator's mapping threshold low, so a fresh large block is mapped anew and each of its pages
// faults on first write, which on a virtual machine costs more than writing the text. A few, of
// bounded size, are kept: a taken one is empty, an unfit one given back is freed.
std::string take_answer_buffer();
void give_back_answer_buffer(std::string&& buffer);

// Ends a request with `status` and the JSON body {"detail": detail}.
class HttpException : public ExpectedError {
  public:
    HttpException(int status, std::string detail, HttpHeaders headers = {});

    int status() const { return status_; }
    const std::string& detail() const { return detail_; }
    const HttpHeaders& headers() const { return headers_; }
    // The answer the client gets.
    HttpResponse to_response() const;

  private:
    int status_;
    std::string detail_;
    HttpHeaders headers_;
};

// A project id, tagged or as its bare suffix; 422 "Invalid project ID format: ..." otherwise.
ProjectID validate_project_id(std::string_view text);

// The media type registered for the file's extension, or nothing.
std::optional<std::string> known_media_type(const std::filesystem::path& file);

// Percent-encoding of URL parts. `kept` characters stay as they are besides letters, digits and
// "-._~"; with `is_blank_plus` a blank becomes "+" (form encoding).
std::string percent_encode(std::string_view text, std::string_view kept = {}, bool is_blank_plus = false);
// The same written through `out` (a formatter's output, say), for a caller that needs no text of
// its own; gives the end.
template <class Out>
Out percent_encode_to(Out out, std::string_view text, std::string_view kept = {},
                      bool is_blank_plus = false) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || kept.find(c) != std::string_view::npos) {
            *out++ = c;
        } else if (c == ' ' && is_blank_plus) {
            *out++ = '+';
        } else {
            *out++ = '%';
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 15];
        }
    }
    return out;
}
// "application/x-www-form-urlencoded" text of the pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace drovanel::web
