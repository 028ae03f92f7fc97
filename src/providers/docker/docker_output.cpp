#include "providers/docker/docker_output.hpp"

#include <charconv>

namespace drovanel {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view strip_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::optional<int> parse_process_tag_line(std::string_view line, std::string_view tag) {
    const std::string_view stripped = strip_blanks(line);
    const auto marker = stripped.find(kProcessTagMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    if (stripped.substr(marker + kProcessTagMarker.size()) != tag) return std::nullopt;
    const auto pid = parse_whole_number(stripped.substr(0, stripped.find(':')));
    if (!pid || *pid <= 0 || *pid > 0x7fffffff) return std::nullopt;
    return static_cast<int>(*pid);
}

ExecRefusal classify_exec_refusal(std::string_view line) {
    if (!line.starts_with("Error response from daemon:")) return ExecRefusal::OTHER;
    const auto last = line.find_last_not_of(kBlanks);
    const std::string_view trimmed =
        last == std::string_view::npos ? line.substr(0, 0) : line.substr(0, last + 1);
    if (trimmed.ends_with("is paused, unpause the container before exec")) return ExecRefusal::PAUSED;
    if (trimmed.ends_with("is not running")) return ExecRefusal::NOT_RUNNING;
    return ExecRefusal::OTHER;
}

std::optional<std::int64_t> parse_layer_size(std::string_view history, std::string_view image_id) {
    while (!history.empty()) {
        const auto end = history.find('\n');
        const std::string_view line = history.substr(0, end);
        history = end == std::string_view::npos ? std::string_view() : history.substr(end + 1);
        const auto colon = line.rfind(':');
        if (colon == std::string_view::npos || line.substr(0, colon) != image_id) continue;
        const auto size = parse_whole_number(strip_blanks(line.substr(colon + 1)));
        if (size && *size >= 0) return size;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace drovanel
