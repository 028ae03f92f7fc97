#include "core/utils/environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel {

bool is_running_within_a_test_tree() {
    return std::getenv(std::string(kCurrentTestVariable).c_str()) != nullptr;
}

bool is_live_debugging() {
    // The kernel names the tracing process; 0 means none.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("TracerPid:")) {
            const auto value = line.substr(line.find(':') + 1);
            return value.find_first_not_of(" \t0") != std::string::npos;
        }
    }
    return false;
}

bool is_on_osx() {
#if defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

bool parse_bool_environment_variable(std::string_view var_name) {
    const char* raw = std::getenv(std::string(var_name).c_str());
    std::string value = raw ? raw : "0";
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (value == "1" || value == "true") return true;
    if (value == "0" || value == "false") return false;
    throw ValueError(
        fmt::format("{} environment variable must be '0', '1', 'true', or 'false'. Current value: '{}'",
                    var_name, value));
}

}  // namespace drovanel
