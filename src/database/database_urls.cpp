#include "database/database_urls.hpp"

#include "core/errors/assertion_error.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel::database {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:///";

}  // namespace

std::optional<std::filesystem::path> maybe_get_db_path(std::string_view database_url) {
    std::optional<sql::SqliteUrlParts> parts = sql::split_sqlite_url(database_url);
    if (!parts || database_url == IN_MEMORY_SQLITE ||
        database_url.find("mode=memory") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(std::string(parts->path));
}

bool is_read_only_sqlite_url(std::string_view database_url) {
    std::optional<sql::SqliteUrlParts> parts = sql::split_sqlite_url(database_url);
    if (!parts || !parts->path.starts_with("file:") || !parts->has_query) return false;
    // Exactly one non-blank "mode", and it is "ro".
    std::size_t modes = 0;
    bool read_only = false;
    for (std::string_view parameter : parts->parameters) {
        if (!parameter.starts_with("mode=") || parameter.size() == 5) continue;
        ++modes;
        read_only = parameter == "mode=ro";
    }
    return modes == 1 && read_only;
}

std::string convert_sqlite_url_to_read_only_format(std::string_view database_url) {
    if (!database_url.starts_with("sqlite:")) throw AssertionError("Not an sqlite URL.");
    if (database_url == IN_MEMORY_SQLITE) {
        throw AssertionError("Cannot convert in-memory sqlite URL to read-only format.");
    }
    std::string_view rest = database_url.substr(std::min(database_url.size(), kSqlitePrefix.size()));
    if (rest.starts_with("file:")) throw AssertionError("Conversion of file: URLs is not implemented.");
    if (rest.find('?') != std::string_view::npos) {
        throw AssertionError("Conversion of URLs with query parameters is not implemented.");
    }
    return "sqlite:///file:" + std::string(rest) + "?mode=ro&uri=true";
}

std::shared_ptr<sql::Engine> create_new_engine(const std::string& database_url) {
    return std::make_shared<sql::Engine>(database_url);
}

}  // namespace drovanel::database
