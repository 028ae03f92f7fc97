#pragma once

// A reader of JSON5 (the JSON superset that configuration files such as devcontainer.json use):
// comments, trailing commas, unquoted (identifier) keys, single-quoted strings with line
// continuations and \x escapes, hexadecimal numbers, a leading "+", leading or trailing decimal
// points, Infinity and NaN. nlohmann takes comments but none of the rest.
//
//   json::Json definition = json5::parse(text);
//
// Values come back as the codec's JSON; a repeated key keeps its first place and its last value.
// Integers that do not fit 64 bits, and every number with a point or exponent, are doubles. The
// text must be UTF-8. A fault is a json5::ParseError naming the line and column (1-based, columns
// counted in characters) where the reader stopped.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel::json5 {

// Nesting deeper than this is refused (the reader recurses once per level).
inline constexpr std::size_t kMaxDepth = 512;

class ParseError : public ValueError {
  public:
    ParseError(std::string reason, std::size_t line, std::size_t column);

    const std::string& reason() const { return reason_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

  private:
    std::string reason_;
    std::size_t line_;
    std::size_t column_;
};

// The file to read does not exist or cannot be opened.
class MissingFileError : public Error, public FileNotFoundError {
  public:
    using Error::Error;
};

json::Json parse(std::string_view text);

// Reads the file (UTF-8) and parses it; a fault names the file.
json::Json parse_file(const std::filesystem::path& path);

}  // namespace drovanel::json5
