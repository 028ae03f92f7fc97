#pragma once

// The inside of a JSON string, shared by every writer of JSON text:
//
//   const auto plain = plain_json_prefix_length(text);  // bytes that go in as they are
//   out.append(text.data(), plain);
//   append_json_escaped(out, text.substr(plain));       // '"', '\\' and control characters escaped

#include <cstddef>
#include <string>
#include <string_view>

namespace drovanel {

constexpr bool needs_json_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// The length of the leading run of bytes that go into a JSON string as they are and are ASCII: no
// control character, '"', '\\' or byte above 0x7F.
std::size_t plain_json_prefix_length(std::string_view text);

// Appends `text` with '"', '\\' and control characters escaped as JSON writes them (the short forms,
// else "\u00xx"); every other byte as it is.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace drovanel
