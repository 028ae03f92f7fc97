#include "core/utils/process_env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <paths.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/errors.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace drovanel {

ProcessEnv current_process_env() {
    ProcessEnv env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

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

bool parse_bool_env_variable(std::string_view var_name) {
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

bool is_executable_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    const char* path = std::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : _PATH_DEFPATH;
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string_view::npos) end = folders.size();
        const std::string_view folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        const std::string candidate = (std::filesystem::path(folder) / name).string();
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace drovanel
