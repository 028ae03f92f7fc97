#include "database/migrations/offline.hpp"

#include <fmt/format.h>

namespace drovanel::database {
namespace {

std::string quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string render_offline_sql(sql::Dialect dialect, std::span<const Revision> revisions,
                               std::optional<std::string_view> from_revision) {
    std::size_t next = 0;
    if (from_revision) {
        while (next < revisions.size() && revisions[next].id != *from_revision) ++next;
        if (next == revisions.size()) {
            throw MigrationCommandError(
                fmt::format("Can't locate revision identified by '{}'", *from_revision));
        }
        ++next;
    }
    std::string out = "BEGIN;\n\n";
    out += fmt::format("CREATE TABLE IF NOT EXISTS {} (version_num VARCHAR(64) NOT NULL PRIMARY KEY);\n\n",
                       kMigrationVersionTable);
    std::optional<std::string_view> current = from_revision;
    for (; next < revisions.size(); ++next) {
        const Revision& revision = revisions[next];
        out += fmt::format("-- Running upgrade {} -> {}\n\n", current.value_or("<base>"), revision.id);
        out += trimmed(dialect == sql::Dialect::SQLITE ? revision.sqlite_script : revision.postgresql_script);
        out += "\n\n";
        if (current) {
            out += fmt::format("UPDATE {} SET version_num = {} WHERE version_num = {};\n\n",
                               kMigrationVersionTable, quoted(revision.id), quoted(*current));
        } else {
            out += fmt::format("INSERT INTO {} (version_num) VALUES ({});\n\n", kMigrationVersionTable,
                               quoted(revision.id));
        }
        current = revision.id;
    }
    out += "COMMIT;\n";
    return out;
}

}  // namespace drovanel::database
