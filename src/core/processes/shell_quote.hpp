#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovanel {

// Quotes one argument for a POSIX shell: letters, digits and @%+=:,./-_ stay bare, an empty
// argument becomes '', anything else is single-quoted with embedded single quotes as '"'"'.
std::string shell_quote(std::string_view argument);

// The arguments, each quoted for the shell, joined by blanks: a shell line that runs them.
std::string shell_join(const std::vector<std::string>& arguments);

}  // namespace drovanel
