#pragma once

// Readers of the DOCKER_HOST setting and of what the docker client prints: the process-tag line of a command
// started in a container, the first error line of a failed `docker exec`, and the layer sizes of `docker
// history`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel {

// What every wrapped command first writes to standard error: "<pid>:DROVANEL_PROCESS_TAG=<tag>".
inline constexpr std::string_view kProcessTagMarker = ":DROVANEL_PROCESS_TAG=";

// The address at which the engine of DOCKER_HOST publishes container ports: the URL's host name,
// or "127.0.0.1" for an empty value, a "unix" socket or a URL without host.
std::string parse_docker_host(std::string_view docker_host);

// The bytes of standard base64 text as `base64` prints it (line ends allowed, "=" padding only at
// the end); absent for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// ASCII letters in lower case.
std::string lower_case(std::string_view text);

// The text without leading and trailing white space.
std::string_view strip_blanks(std::string_view text);

// The process id of a tag line for `tag`; absent for any other line (or an id that is no positive
// number).
std::optional<int> parse_process_tag_line(std::string_view line, std::string_view tag);

// How Docker refused to run a command in a container, told from the first error line.
enum class ExecRefusal { PAUSED, NOT_RUNNING, OTHER };
ExecRefusal classify_exec_refusal(std::string_view line);

// The size of the layer `image_id` in the output of
// `docker history --human=false --no-trunc --format "{{.ID}}: {{.Size}}"`; absent when no line
// names it with a size.
std::optional<std::int64_t> parse_layer_size(std::string_view history, std::string_view image_id);

}  // namespace drovanel
