#include "database/migrations/revision_files.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/utils/files.hpp"

namespace drovanel::database {
namespace {

constexpr std::string_view kRevisionPrefix = "-- Revision: ";
constexpr std::string_view kFollowsPrefix = "-- Follows: ";
constexpr std::string_view kSqliteSuffix = ".sqlite.sql";
constexpr std::string_view kPostgresqlSuffix = ".postgresql.sql";

bool is_revision_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The value of the header line `prefix`<value>"\n" at the start of `text`, and what follows the line.
std::pair<std::string_view, std::string_view> header_line(std::string_view text, std::string_view prefix) {
    const std::size_t end = text.find('\n');
    if (!text.starts_with(prefix) || end == std::string_view::npos) {
        throw RevisionFileError(fmt::format("A revision file must start with the line \"{}<id>\"", prefix));
    }
    return {text.substr(prefix.size(), end - prefix.size()), text.substr(end + 1)};
}

struct Pair {
    ParsedRevisionFile sqlite;
    ParsedRevisionFile postgresql;
    bool has_sqlite = false;
    bool has_postgresql = false;
};

}  // namespace

ParsedRevisionFile parse_revision_file(std::string_view text) {
    auto [id, after_id] = header_line(text, kRevisionPrefix);
    auto [down_revision, script] = header_line(after_id, kFollowsPrefix);
    if (!is_revision_id(id)) throw RevisionFileError(fmt::format("Not a revision id: \"{}\"", id));
    if (down_revision == kBaseRevision) {
        down_revision = {};
    } else if (!is_revision_id(down_revision)) {
        throw RevisionFileError(fmt::format("Not a revision id: \"{}\"", down_revision));
    }
    return {.id = id, .down_revision = down_revision, .script = script};
}

std::string revision_file_text(std::string_view id, std::string_view down_revision, std::string_view script) {
    return fmt::format("{}{}\n{}{}\n{}", kRevisionPrefix, id, kFollowsPrefix,
                       down_revision.empty() ? kBaseRevision : down_revision, script);
}

std::string revision_file_name(std::string_view id, sql::Dialect dialect) {
    return fmt::format("{}{}", id, dialect == sql::Dialect::SQLITE ? kSqliteSuffix : kPostgresqlSuffix);
}

std::vector<Revision> chain_revisions(std::span<const RevisionFile> files) {
    std::map<std::string_view, Pair> by_id;
    for (const RevisionFile& file : files) {
        ParsedRevisionFile parsed;
        try {
            parsed = parse_revision_file(file.text);
        } catch (const RevisionFileError& error) {
            throw RevisionFileError(fmt::format("{}: {}", file.name, error.what()));
        }
        Pair& pair = by_id[parsed.id];
        if (file.name == revision_file_name(parsed.id, sql::Dialect::SQLITE) && !pair.has_sqlite) {
            pair.sqlite = parsed;
            pair.has_sqlite = true;
        } else if (file.name == revision_file_name(parsed.id, sql::Dialect::POSTGRESQL) &&
                   !pair.has_postgresql) {
            pair.postgresql = parsed;
            pair.has_postgresql = true;
        } else {
            throw RevisionFileError(fmt::format("{}: the file of revision {} must be named {} or {}",
                                                file.name, parsed.id,
                                                revision_file_name(parsed.id, sql::Dialect::SQLITE),
                                                revision_file_name(parsed.id, sql::Dialect::POSTGRESQL)));
        }
    }
    std::map<std::string_view, std::string_view> next_of;
    for (const auto& [id, pair] : by_id) {
        if (!pair.has_sqlite || !pair.has_postgresql) {
            throw RevisionFileError(fmt::format("The revision {} lacks its {} file", id,
                                                pair.has_sqlite ? "PostgreSQL" : "SQLite"));
        }
        if (pair.sqlite.down_revision != pair.postgresql.down_revision) {
            throw RevisionFileError(
                fmt::format("The two files of revision {} follow different revisions", id));
        }
        auto [taken, is_new] = next_of.emplace(pair.sqlite.down_revision, id);
        if (!is_new) {
            throw RevisionFileError(
                fmt::format("The revisions {} and {} both follow {}", taken->second, id,
                            pair.sqlite.down_revision.empty() ? kBaseRevision : pair.sqlite.down_revision));
        }
    }
    std::vector<Revision> chain;
    for (auto next = next_of.find(std::string_view()); next != next_of.end();
         next = next_of.find(chain.back().id)) {
        const Pair& pair = by_id.at(next->second);
        chain.push_back({.id = pair.sqlite.id,
                         .down_revision = pair.sqlite.down_revision,
                         .sqlite_script = pair.sqlite.script,
                         .postgresql_script = pair.postgresql.script});
    }
    if (chain.size() != by_id.size()) {
        for (const auto& [id, pair] : by_id) {
            if (std::none_of(chain.begin(), chain.end(), [&](const Revision& r) { return r.id == id; })) {
                throw RevisionFileError(fmt::format("The revision {} follows {}, which is not in the chain",
                                                    id, pair.sqlite.down_revision));
            }
        }
    }
    return chain;
}

std::filesystem::path revisions_folder() {
    return std::filesystem::path(DROVANEL_MIGRATIONS_DIR) / "revisions";
}

RevisionFolder::RevisionFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> paths;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".sql") paths.push_back(it->path());
    }
    if (error) throw FileSystemError(fmt::format("Cannot read {}", folder.string()), error, folder);
    std::sort(paths.begin(), paths.end());
    std::vector<RevisionFile> files;
    for (const std::filesystem::path& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            throw FileSystemError(fmt::format("Cannot read {}", path.string()),
                                  std::make_error_code(std::errc::io_error), path);
        }
        names_.push_back(std::make_unique<const std::string>(path.filename().string()));
        texts_.push_back(std::make_unique<const std::string>(text.str()));
        files.push_back({*names_.back(), *texts_.back()});
    }
    revisions_ = chain_revisions(files);
}

}  // namespace drovanel::database
