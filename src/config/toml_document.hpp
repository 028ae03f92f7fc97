#pragma once

// TOML text as JSON, for the files users write (config.toml, a repository's checks file). Reading
// never ends the process and never recurses without bound, whatever the bytes.

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/models/json_traits.hpp"

namespace drovanel {

// The text is no TOML, or TOML this reader refuses; the message says where and why.
class InvalidTomlError : public ValueError {
  public:
    using ValueError::ValueError;
};

// What a TOML value is; dates and times have no JSON form of their own.
enum class TomlKind { STRING, INTEGER, FLOAT, BOOLEAN, ARRAY, TABLE, DATE, TIME, DATE_TIME };

// The kind's name as a reader of the file would say it ("int", "list", "datetime", ...).
std::string_view toml_kind_name(TomlKind kind);

struct TomlEntry {
    std::string key;
    TomlKind kind;
    json::Json value;
};

// The top-level entries in the order the text defines them. Tables become objects, their keys in
// the text's order too; dates and times become text as TOML writes them. `source_name` names the
// text in error messages.
std::vector<TomlEntry> parse_toml_entries(std::string_view text, std::string_view source_name);

// The entries as one object.
json::Json parse_toml_document(std::string_view text, std::string_view source_name);

}  // namespace drovanel
