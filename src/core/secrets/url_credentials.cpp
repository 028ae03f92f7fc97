#include "core/secrets/url_credentials.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace drovanel {
namespace url_credentials_detail {

bool ends_token(char c) {
    return c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || ends_token(c);
}

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool is_port(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A user part of an scp-style address counts only when it holds a password: "git@host:org/r.git"
// names no secret.
std::size_t scp_credentials_end(std::string_view token) {
    const std::size_t at = scp_user_information_end(token);
    return at == std::string_view::npos || token.substr(0, at).find(':') == std::string_view::npos
               ? std::string_view::npos
               : at;
}

std::string redact_scp_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !ends_token(text[end])) ++end;
        const std::string_view token = text.substr(start, end - start);
        const std::size_t at =
            token.find("://") == std::string_view::npos ? scp_credentials_end(token) : std::string_view::npos;
        if (at != std::string_view::npos) {
            out.append("[redacted]");
            out.append(token.substr(at));
        } else {
            out.append(token);
        }
        if (end < text.size()) out += text[end];
        start = end + 1;
    }
    return out;
}

}  // namespace url_credentials_detail

std::size_t url_user_information_end(std::string_view text, std::size_t authority) {
    std::size_t end = authority;
    while (end < text.size() && !url_credentials_detail::ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) return authority + at;
    // "u:SE/CRET@host": a password holding "/", "?" or "#" ends the authority early, leaving a
    // "port" that is no number. Then the user part runs to the URL's last "@".
    const std::string_view early = text.substr(authority, end - authority);
    const std::size_t colon = early.find(':');
    if (colon == std::string_view::npos || early.starts_with('[') ||
        url_credentials_detail::is_port(early.substr(colon + 1)))
        return std::string_view::npos;
    std::size_t url_end = end;
    while (url_end < text.size() && !url_credentials_detail::ends_token(text[url_end])) ++url_end;
    const std::size_t last_at = text.substr(end, url_end - end).rfind('@');
    return last_at == std::string_view::npos ? std::string_view::npos : end + last_at;
}

std::size_t scp_user_information_end(std::string_view address) {
    for (std::size_t at = address.rfind('@'); at != std::string_view::npos && at > 0;
         at = address.rfind('@', at - 1)) {
        std::size_t host_end = at + 1;
        while (host_end < address.size() && url_credentials_detail::is_host_char(address[host_end]))
            ++host_end;
        if (host_end > at + 1 && host_end < address.size() && address[host_end] == ':') return at;
    }
    return std::string_view::npos;
}

std::string redact_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t separator = text.find("://", search);
        if (separator == std::string_view::npos) break;
        std::size_t scheme_start = separator;
        while (scheme_start > 0 && url_credentials_detail::is_scheme_char(text[scheme_start - 1]))
            --scheme_start;
        const std::size_t authority = separator + 3;
        const std::size_t at = url_user_information_end(text, authority);
        search = authority;
        if (scheme_start < separator && at != std::string_view::npos) {
            out.append(text.substr(done, authority - done));
            out.append("[redacted]");
            done = at;
            search = at;
        }
    }
    out.append(text.substr(done));
    return url_credentials_detail::redact_scp_credentials(out);
}

}  // namespace drovanel
