#include "web/http_records.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "core/models/json.hpp"

namespace drovanel::web {
namespace {

bool is_same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

template <class Map>
std::optional<std::string> find_in(const Map& map, std::string_view name) {
    const auto found = map.find(std::string(name));
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Smaller blocks come from the allocator's free lists, warm already.
constexpr std::size_t kSmallestKeptAnswerBuffer = 128 * 1024;
constexpr std::size_t kLargestKeptAnswerBuffer = 4 * 1024 * 1024;
constexpr std::size_t kKeptAnswerBuffers = 4;

struct KeptAnswerBuffers {
    std::mutex mutex;
    std::vector<std::string> buffers;
};

KeptAnswerBuffers& kept_answer_buffers() {
    static KeptAnswerBuffers kept;
    return kept;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool is_plus_blank) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && is_plus_blank) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

void HttpHeaders::set(std::string name, std::string value) {
    std::erase_if(fields_, [&](const auto& field) { return is_same_name(field.first, name); });
    add(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [field_name, value] : fields_) {
        if (is_same_name(field_name, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [field_name, value] : fields_) {
        if (is_same_name(field_name, name)) values.push_back(value);
    }
    return values;
}

std::optional<std::string> HttpRequest::query_parameter(std::string_view name) const {
    return find_in(query, name);
}

std::vector<std::string> HttpRequest::query_parameters(std::string_view name) const {
    std::vector<std::string> values;
    std::string_view rest = raw_query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto equals = pair.find('=');
        if (percent_decode(pair.substr(0, equals), true) != name) continue;
        if (auto value = percent_decode(
                equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1), true))
            values.push_back(std::move(*value));
    }
    return values;
}

std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
    return find_in(cookies, name);
}

HttpResponse HttpResponse::redirect(std::string location) {
    HttpResponse response{.status = 307};
    response.headers.add("location", std::move(location));
    return response;
}

std::string take_answer_buffer() {
    KeptAnswerBuffers& kept = kept_answer_buffers();
    const std::lock_guard lock(kept.mutex);
    if (kept.buffers.empty()) return {};
    std::string taken = std::move(kept.buffers.back());
    kept.buffers.pop_back();
    return taken;
}

void give_back_answer_buffer(std::string&& buffer) {
    if (buffer.capacity() < kSmallestKeptAnswerBuffer || buffer.capacity() > kLargestKeptAnswerBuffer) return;
    std::string given = std::move(buffer);
    given.clear();
    KeptAnswerBuffers& kept = kept_answer_buffers();
    const std::lock_guard lock(kept.mutex);
    if (kept.buffers.size() < kKeptAnswerBuffers) kept.buffers.push_back(std::move(given));
}

HttpResponse HttpResponse::json(int status, std::string body) {
    HttpResponse response{.status = status, .body = std::move(body)};
    response.headers.add("content-type", "application/json");
    return response;
}

HttpException::HttpException(int status, std::string detail, HttpHeaders headers)
    : ExpectedError(detail), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

HttpResponse HttpException::to_response() const {
    json::Json body = json::Json::object();
    body["detail"] = detail_;
    HttpResponse response =
        HttpResponse::json(status_, body.dump(-1, ' ', false, json::Json::error_handler_t::replace));
    for (const auto& [name, value] : headers_.fields()) response.headers.add(name, value);
    return response;
}

std::string percent_encode(std::string_view text, std::string_view kept, bool is_blank_plus) {
    std::string out;
    out.reserve(text.size());
    percent_encode_to(std::back_inserter(out), text, kept, is_blank_plus);
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += percent_encode(name, {}, true);
        out += '=';
        out += percent_encode(value, {}, true);
    }
    return out;
}

ProjectID validate_project_id(std::string_view text) {
    try {
        return ProjectID(text);
    } catch (const std::exception&) {
        throw HttpException(422, fmt::format("Invalid project ID format: {}", text));
    }
}

std::optional<std::string> known_media_type(const std::filesystem::path& file) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = types.find(extension);
    if (found == types.end()) return std::nullopt;
    return found->second;
}

}  // namespace drovanel::web
