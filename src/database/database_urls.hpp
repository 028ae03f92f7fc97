#pragma once

// What the rest of the program reads out of a database URL.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/sql/engine.hpp"

namespace drovanel::database {

inline constexpr std::string_view IN_MEMORY_SQLITE = sql::kInMemorySqliteUrl;

// The file of a SQLite URL ("sqlite:///" followed by the path, up to a "?"); absent for other URLs,
// the in-memory URL and any URL with "mode=memory".
std::optional<std::filesystem::path> maybe_get_db_path(std::string_view database_url);

// True for "sqlite:///file:<name>?mode=ro..." (exactly one `mode` parameter, "ro").
bool is_read_only_sqlite_url(std::string_view database_url);

// "sqlite:///file:" + the path + "?mode=ro&uri=true", for a plain SQLite file URL only; other URLs are
// a programming error (AssertionError).
std::string convert_sqlite_url_to_read_only_format(std::string_view database_url);

// The engine every service of one database shares. Opens nothing yet.
std::shared_ptr<sql::Engine> create_new_engine(const std::string& database_url);

}  // namespace drovanel::database
