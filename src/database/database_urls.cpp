#include "database/database_urls.hpp"

#include <vector>

#include "core/errors/assertion_error.hpp"

namespace drovanel::database {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:///";

// The values of one query parameter, blank ones left out.
std::vector<std::string_view> query_values(std::string_view query, std::string_view name) {
    std::vector<std::string_view> values;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view parameter = query.substr(0, amp);
        std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && parameter.substr(0, equals) == name &&
            equals + 1 < parameter.size()) {
            values.push_back(parameter.substr(equals + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return values;
}

}  // namespace

std::optional<std::filesystem::path> maybe_get_db_path(std::string_view database_url) {
    if (!database_url.starts_with(kSqlitePrefix) || database_url == IN_MEMORY_SQLITE ||
        database_url.find("mode=memory") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = database_url.substr(kSqlitePrefix.size());
    return std::filesystem::path(std::string(rest.substr(0, rest.find('?'))));
}

bool is_read_only_sqlite_url(std::string_view database_url) {
    if (!database_url.starts_with(kSqlitePrefix)) return false;
    std::string_view rest = database_url.substr(kSqlitePrefix.size());
    std::size_t question = rest.find('?');
    if (!rest.substr(0, question).starts_with("file:") || question == std::string_view::npos) return false;
    std::vector<std::string_view> modes = query_values(rest.substr(question + 1), "mode");
    return modes.size() == 1 && modes[0] == "ro";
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
