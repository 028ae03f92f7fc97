#include "database/sql/database_url.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel::sql {
namespace {

std::string_view scheme_of(std::string_view url) {
    std::size_t end = url.find("://");
    if (end == std::string_view::npos) return {};
    std::string_view scheme = url.substr(0, end);
    return scheme.substr(0, scheme.find('+'));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Masks the value of every `password=` key, as URI parameters or conninfo words have them.
std::string mask_password_parameters(std::string text) {
    static constexpr std::string_view kKey = "password=";
    std::size_t pos = 0;
    while (pos + kKey.size() <= text.size()) {
        if (!equals_ignoring_case(std::string_view(text).substr(pos, kKey.size()), kKey) ||
            (pos > 0 && (std::isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '_'))) {
            ++pos;
            continue;
        }
        std::size_t begin = pos + kKey.size();
        std::size_t end = begin;
        while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '\t' &&
               text[end] != '\n') {
            ++end;
        }
        text.replace(begin, end - begin, "***");
        pos = begin + 3;
    }
    return text;
}

}  // namespace

std::string_view dialect_name(Dialect dialect) {
    return dialect == Dialect::SQLITE ? "sqlite" : "postgresql";
}

Dialect dialect_of_url(std::string_view url) {
    std::string_view scheme = scheme_of(url);
    if (scheme == "sqlite") return Dialect::SQLITE;
    if (scheme == "postgresql" || scheme == "postgres") return Dialect::POSTGRESQL;
    throw ValueError(fmt::format("Unsupported database URL: {}", mask_database_url(url)));
}

std::string mask_database_url(std::string_view url) {
    std::string masked(url);
    std::size_t start = masked.find("://");
    if (start != std::string::npos) {
        start += 3;
        // The user part ends at the last '@', unless that one stands in a query value ("?x=a@b"):
        // then at the last '@' before the query. A password with unescaped '@', '/' or '?' stays
        // masked whole.
        std::size_t at = masked.rfind('@');
        if (at != std::string::npos && at >= start) {
            std::size_t query = masked.rfind('?', at);
            if (query != std::string::npos && query >= start && masked.find('=', query) < at) {
                std::size_t before_query = masked.rfind('@', query);
                if (before_query != std::string::npos && before_query >= start) at = before_query;
            }
        }
        if (at != std::string::npos && at >= start) {
            std::size_t colon = masked.find(':', start);
            if (colon != std::string::npos && colon < at) masked.replace(colon + 1, at - colon - 1, "***");
        }
    }
    return mask_password_parameters(std::move(masked));
}

std::optional<SqliteUrlParts> split_sqlite_url(std::string_view url) {
    static constexpr std::string_view kPrefix = "sqlite:///";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = url.substr(kPrefix.size());
    std::size_t question = rest.find('?');
    SqliteUrlParts parts{.path = rest.substr(0, question), .has_query = question != std::string_view::npos};
    if (!parts.has_query) return parts;
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view parameter = query.substr(0, amp);
        if (!parameter.empty()) parts.parameters.push_back(parameter);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return parts;
}

SqliteTarget sqlite_target_of_url(std::string_view url) {
    if (url == kInMemorySqliteUrl) {
        throw ValueError("The in-memory database has no file to open");
    }
    std::optional<SqliteUrlParts> parts = split_sqlite_url(url);
    if (!parts) {
        throw ValueError(fmt::format("Not a SQLite URL: {}", mask_database_url(url)));
    }
    if (parts->path.empty())
        throw ValueError(fmt::format("No database file in the URL: {}", mask_database_url(url)));
    if (!parts->has_query) return {std::string(parts->path), false};

    std::string filename(parts->path);
    bool is_uri = false;
    char separator = '?';
    for (std::string_view parameter : parts->parameters) {
        if (parameter == "uri=true") {
            is_uri = true;
            continue;
        }
        filename += separator;
        filename += parameter;
        separator = '&';
    }
    if (!is_uri) {
        throw ValueError(
            fmt::format("Query parameters of a SQLite URL need uri=true: {}", mask_database_url(url)));
    }
    return {filename, true};
}

std::string libpq_uri_of_url(std::string_view url) {
    std::size_t end = url.find("://");
    if (end == std::string_view::npos) {
        throw ValueError(fmt::format("Not a PostgreSQL URL: {}", mask_database_url(url)));
    }
    return "postgresql" + std::string(url.substr(end));
}

}  // namespace drovanel::sql
