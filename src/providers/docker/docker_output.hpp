#pragma once

// Readers of what the docker client prints: the process-tag line of a command started in a
// container, the first error line of a failed `docker exec`, and the layer sizes of `docker history`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel {

// What every wrapped command first writes to standard error: "<pid>:DROVANEL_PROCESS_TAG=<tag>".
inline constexpr std::string_view kProcessTagMarker = ":DROVANEL_PROCESS_TAG=";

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
