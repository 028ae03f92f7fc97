// The readers of docker's output (base64 included), of DOCKER_HOST and of a container's user name on any
// bytes: none crashes, and each answer keeps the promises callers rely on (a tag line's pid is positive, a
// layer size, from text or JSON, is not negative, a docker host is never empty, a published port is a port,
// an accepted user name can never be read as an ssh option or a second host).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/docker/docker_output.hpp"

using namespace std::string_view_literals;
// What would turn "<user>@<host>" on an ssh or rsync command line into more than a user.
constexpr auto kUnsafeInUserName = "@ :;=/\\'\"$`\n\0"sv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line names the tag or image id; the rest is the output.
    const auto end = input.find('\n');
    const std::string_view first = input.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    if (const auto pid = drovanel::parse_process_tag_line(rest, first); pid && *pid <= 0) std::abort();
    if (const auto bytes = drovanel::parse_layer_size(rest, first); bytes && *bytes < 0) std::abort();
    if (const auto bytes = drovanel::parse_layer_size_json(rest, first); bytes && *bytes < 0) std::abort();
    (void)drovanel::classify_exec_refusal(input);
    if (const auto bytes = drovanel::decode_base64(input); bytes && bytes->size() > input.size())
        std::abort();
    if (drovanel::parse_docker_host(input).empty()) std::abort();
    const auto stripped = drovanel::strip_blanks(input);
    if (!stripped.empty() && (stripped.front() == ' ' || stripped.back() == '\n')) std::abort();
    if (const auto port = drovanel::parse_published_port(input); port && (*port < 1 || *port > 65535))
        std::abort();
    if (drovanel::is_plain_user_name(first) &&
        (first.size() > 32 || first.front() == '-' ||
         first.find_first_of(kUnsafeInUserName) != std::string_view::npos))
        std::abort();
    if (drovanel::host_for_port_suffix(first).size() < first.size()) std::abort();
    return 0;
}
