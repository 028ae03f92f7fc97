#pragma once

// Readers of the DOCKER_HOST setting and of what the docker client prints: the process-tag line of a command
// started in a container, the first error line of a failed `docker exec`, the layer sizes of `docker
// history`, a published port of `docker inspect`, and the user name a container names for itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel {

// What every wrapped command first writes to standard error: "<pid>:DROVANEL_PROCESS_TAG=<tag>".
inline constexpr std::string_view kProcessTagMarker = ":DROVANEL_PROCESS_TAG=";

// The address at which the engine of DOCKER_HOST publishes container ports: the URL's host name,
// or "127.0.0.1" for an empty value, a "unix" socket or a URL without host.
std::string parse_docker_host(std::string_view docker_host);

// The host as it stands before ":<port>" in a port mapping or a URL: an IPv6 address in brackets.
std::string host_for_port_suffix(std::string_view host);

// The bytes of standard base64 text as `base64` prints it (line ends allowed, "=" padding only at
// the end); absent for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// ASCII letters in lower case.
std::string lower_case(std::string_view text);

// "['docker', 'run', ...]": an argument list as messages show it.
std::string format_argument_list(const std::vector<std::string>& arguments);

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

// The same size from the engine's `GET /images/<id>/history` answer (a JSON list of layers).
std::optional<std::int64_t> parse_layer_size_json(std::string_view history, std::string_view image_id);

// The local socket over which the docker command line reaches its engine, when the command line
// would choose it without resolving a context: DOCKER_HOST naming a "unix" socket, or the default
// socket when neither DOCKER_HOST, DOCKER_CONTEXT nor the configuration's current context names
// another engine. Absent arguments are unset variables.
std::optional<std::string> docker_engine_socket(std::optional<std::string_view> docker_host,
                                                std::optional<std::string_view> docker_context,
                                                std::optional<std::string_view> current_context);

// The host port in `docker inspect` output for one binding (surrounding blanks allowed); absent for
// empty output or anything that is not a port number.
std::optional<int> parse_published_port(std::string_view output);

// Whether a container's own word for its user may stand as a user name: lower-case letters, digits,
// "_" and "-", not beginning with a digit or "-", at most 32 characters. The name reaches the host's ssh and
// rsync command lines, where anything that begins with "-" or carries "@", blanks or shell characters
// would be read as more than a user.
bool is_plain_user_name(std::string_view name);

}  // namespace drovanel
