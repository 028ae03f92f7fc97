#pragma once

// Database URLs: which dialect they name, how SQLite opens them, and their form for texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel::sql {

enum class Dialect { SQLITE, POSTGRESQL };

// "sqlite" or "postgresql".
std::string_view dialect_name(Dialect dialect);

// The one in-memory database: a single connection shared by every user of the engine.
inline constexpr std::string_view kInMemorySqliteUrl = "sqlite:///:memory:";

// The dialect of "sqlite:///...", "postgresql://...", "postgres://..." (a "+driver" suffix on the
// scheme is allowed); ValueError with the masked URL otherwise.
Dialect dialect_of_url(std::string_view url);

// The URL with its password (in the user part or a `password=` parameter) replaced by "***":
// "postgresql://user:***@host/db". The only form of a URL that may appear in a text or a log line.
std::string mask_database_url(std::string_view url);

// A SQLite URL taken apart: "sqlite:///" + `path` + "?" + its query parameters split at "&" (blank ones
// left out). Absent for a URL of another form. Every reading of a SQLite URL starts here.
struct SqliteUrlParts {
    std::string_view path;
    bool has_query = false;
    std::vector<std::string_view> parameters;  // "name=value" or "name", as written
};
std::optional<SqliteUrlParts> split_sqlite_url(std::string_view url);

// How to open a SQLite URL: "sqlite:///relative.db", "sqlite:////absolute.db", or with
// "?...&uri=true" an SQLite URI filename ("sqlite:///file:/path/db?mode=ro&uri=true").
struct SqliteTarget {
    std::string filename;
    bool is_uri = false;
};
// ValueError for the in-memory URL, an empty path, or query parameters without uri=true.
SqliteTarget sqlite_target_of_url(std::string_view url);

// The libpq connection URI of a PostgreSQL URL: the scheme without its "+driver" suffix.
std::string libpq_uri_of_url(std::string_view url);

}  // namespace drovanel::sql
