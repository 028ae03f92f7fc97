#pragma once

// The user's secrets file (`.env`): NAME=value lines, read and edited in place.
//
// Reading follows the common dotenv form: "#" comment lines, an optional "export ", unquoted values
// (trailing blanks and a " #" comment cut), single-quoted values (\\ and \' escaped, line breaks
// kept) and double-quoted values (\n, \r, \t, \\, \", \' escaped). A later entry for a name wins;
// lines that are no entry are skipped.
//
// Writing keeps every other line as it is. A value that is not purely ASCII letters and digits is
// written single-quoted with \ and ' escaped, so that any text (quotes, backslashes, line breaks,
// "=", "#", blanks) reads back identically.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovanel {

using DotenvPairs = std::vector<std::pair<std::string, std::string>>;

// The name/value pairs in file order (a name may repeat; the last one counts).
DotenvPairs parse_dotenv(std::string_view text);

// `text` with each name's entry set to its value: the first entry of the name replaced, later
// ones dropped, a missing name appended. ValueError for a name outside [A-Za-z_][A-Za-z0-9_]*.
std::string set_dotenv_values(std::string_view text, const DotenvPairs& values);

bool is_valid_dotenv_name(std::string_view name);

// One line "NAME=value\n" with the value quoted as above.
std::string dotenv_line(std::string_view name, std::string_view value);

}  // namespace drovanel
