// The model proxy of the agents' integration-test mode: it runs inside the task's container on its
// loopback, answers `POST /v1/messages` (Claude Code) and `POST /v1/responses` (Codex) with the
// recorded replies a script lists, as server-sent events the way the real APIs stream them, and
// records every request it receives. It never forwards a request anywhere: a request the script has
// no reply for is refused. The tests script it as their model.
//
//   model-proxy [--port N] [--script FILE] [--requests FILE] [--ready FILE]
//
// The script (read again for every request, so a test may extend it while a program runs):
//   {"replies": [
//     {"content": [{"type": "text", "text": "..."},
//                  {"type": "thinking", "thinking": "..."},
//                  {"type": "tool_use", "id": "toolu_1", "name": "Bash", "input": {...}}],
//      "stop_reason": "end_turn", "usage": {"input_tokens": 10, "output_tokens": 5},
//      "hold_until": "/path"},                         // answered once that file exists
//     {"status": 529, "error": {"type": "overloaded_error", "message": "Overloaded"},
//      "times": 3, "retry": false}                     // served 3 times; tells clients not to retry
//   ]}
// A reply to `POST /v1/responses` lists the response's output items as the API returns them
// (message, reasoning, function_call, custom_tool_call, ...), each streamed as added, its text
// deltas and done, then the completed response with the usage:
//     {"output": [{"type": "message", "role": "assistant",
//                  "content": [{"type": "output_text", "text": "..."}]},
//                 {"type": "function_call", "name": "shell", "call_id": "call_1", "arguments": "{...}"}],
//      "usage": {"input_tokens": 10, "output_tokens": 5}}
// Replies are served in order, each `times` times (default 1). A request with no reply left gets a
// 400 that names the fault, so a test that scripted too little fails at once instead of retrying.
// Each request becomes one line of the requests file: {"method", "path", "body"}.

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 256 * 1024 * 1024;
constexpr auto kLongestHold = std::chrono::minutes(10);

struct Options {
    int port = 8082;
    std::string script = "/tmp/model-stand-in/replies.json";
    std::string requests = "/tmp/model-stand-in/requests.jsonl";
    std::string ready;
};

struct Request {
    std::string method;
    std::string path;
    std::string body;
    bool is_keep_alive = true;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next request, or nothing when the peer closed the connection or sent garbage.
    std::optional<Request> read_request() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
        }
        std::istringstream head(buffer_.substr(0, end));
        buffer_.erase(0, end + 4);
        Request request;
        std::string line;
        std::string version;
        if (!std::getline(head, line)) return std::nullopt;
        std::istringstream first(line);
        if (!(first >> request.method >> request.path >> version)) return std::nullopt;
        std::optional<std::size_t> length;
        bool is_chunked = false;
        request.is_keep_alive = version == "HTTP/1.1";
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            if (name == "content-length") {
                length = std::stoull(value);
            } else if (name == "transfer-encoding") {
                is_chunked = lower(value).find("chunked") != std::string::npos;
            } else if (name == "connection") {
                request.is_keep_alive = lower(value) != "close";
            }
        }
        if (is_chunked) {
            if (!read_chunked(request.body)) return std::nullopt;
        } else if (length) {
            if (*length > kMaxBodyBytes || !read_exactly(*length, request.body)) return std::nullopt;
        }
        return request;
    }

    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

  private:
    bool fill() {
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
    }

    bool read_exactly(std::size_t size, std::string& out) {
        while (buffer_.size() < size) {
            if (!fill()) return false;
        }
        out.append(buffer_, 0, size);
        buffer_.erase(0, size);
        return true;
    }

    bool read_line(std::string& line) {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > kMaxHeaderBytes || !fill()) return false;
        }
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }

    bool read_chunked(std::string& out) {
        for (;;) {
            std::string line;
            if (!read_line(line)) return false;
            std::size_t size = 0;
            try {
                size = std::stoull(line, nullptr, 16);
            } catch (const std::exception&) {
                return false;
            }
            if (size == 0) {
                // Trailers up to the empty line.
                do {
                    if (!read_line(line)) return false;
                } while (!line.empty());
                return true;
            }
            if (out.size() + size > kMaxBodyBytes || !read_exactly(size, out) || !read_line(line))
                return false;
        }
    }

    int fd_;
    std::string buffer_;
};

std::string status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 529:
            return "Overloaded";
        default:
            return "Status";
    }
}

std::string response(int status, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers = "") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += extra_headers;
    out += "\r\n";
    out += body;
    return out;
}

std::string error_response(int status, std::string_view type, std::string_view message,
                           std::string_view extra_headers = "") {
    Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
    return response(status, "application/json", body.dump(), extra_headers);
}

void add_event(std::string& out, std::string_view name, const Json& data) {
    out += "event: ";
    out += name;
    out += "\ndata: ";
    out += data.dump();
    out += "\n\n";
}

// The stream the real API sends for one message: its start, each block's start, delta and stop,
// the stop reason with the usage, and the end.
std::string message_stream(const Json& reply, const Json& request_body, int number) {
    const Json usage = reply.value("usage", Json::object());
    Json message = {
        {"id", reply.value("id", "msg_stand_in_" + std::to_string(number))},
        {"type", "message"},
        {"role", "assistant"},
        {"model", request_body.is_object() ? request_body.value("model", "stand-in") : "stand-in"},
        {"content", Json::array()},
        {"stop_reason", nullptr},
        {"stop_sequence", nullptr},
        {"usage",
         {{"input_tokens", usage.value("input_tokens", 10)},
          {"cache_creation_input_tokens", usage.value("cache_creation_input_tokens", 0)},
          {"cache_read_input_tokens", usage.value("cache_read_input_tokens", 0)},
          {"output_tokens", 1}}}};
    std::string out;
    add_event(out, "message_start", {{"type", "message_start"}, {"message", message}});
    int index = 0;
    for (const Json& block : reply.value("content", Json::array())) {
        const std::string type = block.value("type", "text");
        Json start = {{"type", "content_block_start"}, {"index", index}};
        std::vector<Json> deltas;
        if (type == "thinking") {
            start["content_block"] = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
            deltas.push_back({{"type", "thinking_delta"}, {"thinking", block.value("thinking", "")}});
            deltas.push_back(
                {{"type", "signature_delta"}, {"signature", block.value("signature", "stand-in")}});
        } else if (type == "tool_use") {
            start["content_block"] = {{"type", "tool_use"},
                                      {"id", block.value("id", "toolu_stand_in_" + std::to_string(index))},
                                      {"name", block.value("name", "")},
                                      {"input", Json::object()}};
            deltas.push_back({{"type", "input_json_delta"},
                              {"partial_json", block.value("input", Json::object()).dump()}});
        } else {
            start["content_block"] = {{"type", "text"}, {"text", ""}};
            deltas.push_back({{"type", "text_delta"}, {"text", block.value("text", "")}});
        }
        add_event(out, "content_block_start", start);
        for (const Json& delta : deltas) {
            add_event(out, "content_block_delta",
                      {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
        }
        add_event(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    add_event(
        out, "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", reply.value("stop_reason", "end_turn")}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", usage.value("output_tokens", 5)}}}});
    add_event(out, "message_stop", {{"type", "message_stop"}});
    return out;
}

// The stream the responses API sends for one response: created, each output item added, its text
// deltas and done, and the completed response with the usage.
std::string responses_stream(const Json& reply, const Json& request_body, int number) {
    const std::string id = reply.value("id", "resp_stand_in_" + std::to_string(number));
    const std::string model = request_body.is_object() ? request_body.value("model", "stand-in") : "stand-in";
    Json response = {{"id", id},       {"object", "response"},   {"created_at", 0}, {"status", "in_progress"},
                     {"model", model}, {"output", Json::array()}};
    std::string out;
    int sequence = 0;
    const auto event = [&](const std::string& type, Json data) {
        Json full = {{"type", type}, {"sequence_number", sequence++}};
        full.update(data);
        add_event(out, type, full);
    };
    event("response.created", {{"response", response}});
    Json output = Json::array();
    int index = 0;
    for (Json item : reply.value("output", Json::array())) {
        const std::string type = item.value("type", "message");
        if (!item.contains("id")) item["id"] = "item_" + std::to_string(number) + "_" + std::to_string(index);
        item["status"] = "completed";
        Json added = item;
        if (type == "message") added["content"] = Json::array();
        event("response.output_item.added", {{"output_index", index}, {"item", added}});
        if (type == "message") {
            int part = 0;
            for (const Json& content : item.value("content", Json::array())) {
                const std::string text = content.value("text", "");
                event("response.output_text.delta", {{"item_id", item["id"]},
                                                     {"output_index", index},
                                                     {"content_index", part},
                                                     {"delta", text}});
                event("response.output_text.done", {{"item_id", item["id"]},
                                                    {"output_index", index},
                                                    {"content_index", part},
                                                    {"text", text}});
                ++part;
            }
        } else if (type == "reasoning") {
            int part = 0;
            for (const Json& summary : item.value("summary", Json::array())) {
                event("response.reasoning_summary_text.delta", {{"item_id", item["id"]},
                                                                {"output_index", index},
                                                                {"summary_index", part},
                                                                {"delta", summary.value("text", "")}});
                ++part;
            }
        }
        event("response.output_item.done", {{"output_index", index}, {"item", item}});
        output.push_back(item);
        ++index;
    }
    const Json usage = reply.value("usage", Json::object());
    const int input_tokens = usage.value("input_tokens", 10);
    const int output_tokens = usage.value("output_tokens", 5);
    response["status"] = "completed";
    response["output"] = output;
    response["usage"] = {
        {"input_tokens", input_tokens},
        {"input_tokens_details", {{"cached_tokens", usage.value("cached_tokens", 0)}}},
        {"output_tokens", output_tokens},
        {"output_tokens_details", {{"reasoning_tokens", usage.value("reasoning_tokens", 0)}}},
        {"total_tokens", input_tokens + output_tokens}};
    event("response.completed", {{"response", response}});
    return out;
}

class StandIn {
  public:
    explicit StandIn(Options options) : options_(std::move(options)) {}

    std::string answer(const Request& request) {
        Json body = Json::parse(request.body, nullptr, false);
        record(request, body);
        const bool is_responses = request.path.starts_with("/v1/responses");
        if (request.method != "POST" || !(request.path.starts_with("/v1/messages") || is_responses)) {
            return error_response(404, "not_found_error", "model stand-in: no route " + request.path);
        }
        if (request.path.starts_with("/v1/messages/count_tokens")) {
            return response(200, "application/json", Json{{"input_tokens", 10}}.dump());
        }
        const auto [reply, number] = next_reply();
        if (!reply) {
            return error_response(
                400, "invalid_request_error",
                "model stand-in: no scripted reply left for request " + std::to_string(number),
                "x-should-retry: false\r\n");
        }
        if (reply->contains("hold_until")) hold_until((*reply)["hold_until"].get<std::string>());
        if (reply->contains("status")) {
            const Json error = reply->value("error", Json::object());
            const bool is_retried = reply->value("retry", true);
            return error_response(reply->value("status", 500), error.value("type", "api_error"),
                                  error.value("message", "scripted error"),
                                  is_retried ? "" : "x-should-retry: false\r\n");
        }
        return response(
            200, "text/event-stream",
            is_responses ? responses_stream(*reply, body, number) : message_stream(*reply, body, number),
            "Cache-Control: no-cache\r\n");
    }

  private:
    void record(const Request& request, const Json& body) {
        Json line = {{"method", request.method},
                     {"path", request.path},
                     {"body", body.is_discarded() ? Json(request.body) : body}};
        const std::string text = line.dump() + "\n";
        std::lock_guard lock(mutex_);
        std::ofstream(options_.requests, std::ios::app) << text << std::flush;
    }

    // The reply for the next request and the request's number (from 1).
    std::pair<std::optional<Json>, int> next_reply() {
        std::lock_guard lock(mutex_);
        const int number = ++requests_;
        std::ifstream in(options_.script);
        Json script = in ? Json::parse(in, nullptr, false) : Json();
        if (script.is_discarded() || !script.is_object()) return {std::nullopt, number};
        int remaining = served_;
        for (const Json& reply : script.value("replies", Json::array())) {
            const int times = reply.value("times", 1);
            if (remaining < times) {
                ++served_;
                return {reply, number};
            }
            remaining -= times;
        }
        return {std::nullopt, number};
    }

    static void hold_until(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + kLongestHold;
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Options options_;
    std::mutex mutex_;
    int requests_ = 0;
    int served_ = 0;
};

void serve(StandIn& stand_in, int fd) {
    Connection connection(fd);
    try {
        while (auto request = connection.read_request()) {
            if (!connection.write_all(stand_in.answer(*request)) || !request->is_keep_alive) return;
        }
    } catch (const std::exception& error) {
        // A malformed request ends its connection, never the stand-in.
        std::fprintf(stderr, "model stand-in: %s\n", error.what());
    }
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port") {
            options.port = std::stoi(value);
        } else if (name == "--script") {
            options.script = value;
        } else if (name == "--requests") {
            options.requests = value;
        } else if (name == "--ready") {
            options.ready = value;
        } else {
            std::fprintf(stderr, "model stand-in: unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "model stand-in: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                     std::strerror(errno));
        return 1;
    }
    if (!options.ready.empty()) std::ofstream(options.ready) << options.port << "\n";
    StandIn stand_in(options);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "model stand-in: accept failed: %s\n", std::strerror(errno));
            return 1;
        }
        std::thread(serve, std::ref(stand_in), fd).detach();
    }
}
