#include "core/processes/shell_quote.hpp"

namespace drovanel {

namespace shell_quote_detail {

bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace shell_quote_detail

std::string shell_quote(std::string_view argument) {
    if (argument.empty()) {
        return "''";
    }
    bool is_bare = true;
    for (char c : argument) {
        is_bare = is_bare && shell_quote_detail::is_safe(c);
    }
    if (is_bare) {
        return std::string(argument);
    }
    std::string quoted = "'";
    for (char c : argument) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string shell_join(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (&argument != &arguments.front()) {
            line += ' ';
        }
        line += shell_quote(argument);
    }
    return line;
}

}  // namespace drovanel
