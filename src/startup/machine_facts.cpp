#include "startup/machine_facts.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"

namespace drovanel {
namespace machine_facts_detail {

// The kernel keeps at most this many characters of a process name.
constexpr std::size_t kKernelNameLength = 15;

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool is_process_folder(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool contains_with_wildcards(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (std::size_t start = 0; start + needle.size() <= text.size(); ++start) {
        bool is_match = true;
        for (std::size_t index = 0; index < needle.size() && is_match; ++index) {
            const char wanted = needle[index];
            const char found = text[start + index];
            // Like a regular expression's ".", which matches no line feed.
            is_match = wanted == '.' ? found != '\n' : wanted == found;
        }
        if (is_match) return true;
    }
    return false;
}

}  // namespace machine_facts_detail

const std::vector<ContainerRuntime>& container_runtimes() {
    using Kind = RuntimePattern::Kind;
    static const std::vector<ContainerRuntime> runtimes = {
        {"OrbStack", {{Kind::CONTAINS, "orbstack"}}},
        {"Colima", {{Kind::CONTAINS, "colima"}}},
        {"Rancher Desktop", {{Kind::CONTAINS, "rancher-desktop"}, {Kind::COMMAND_WORD, "rd"}}},
        {"Docker Desktop",
         {{Kind::CONTAINS, "docker-desktop"},
          {Kind::CONTAINS, "com.docker.backend"},
          {Kind::CONTAINS, "com.docker.hyperkit"}}},
        {"Podman Desktop", {{Kind::CONTAINS, "podman"}}},
    };
    return runtimes;
}

bool matches_runtime_pattern(const RuntimePattern& pattern, std::string_view text) {
    switch (pattern.kind) {
        case RuntimePattern::Kind::CONTAINS:
            return machine_facts_detail::contains_with_wildcards(text, pattern.text);
        case RuntimePattern::Kind::COMMAND_WORD: {
            if (!text.starts_with(pattern.text)) return false;
            const std::string_view rest = text.substr(pattern.text.size());
            return rest.empty() || rest.front() == ' ';
        }
    }
    return false;
}

std::optional<std::string> detect_container_runtime(const std::vector<ProcessInfo>& processes) {
    for (const auto& process : processes) {
        for (const auto& runtime : container_runtimes()) {
            for (const auto& pattern : runtime.patterns) {
                if (matches_runtime_pattern(pattern, process.name)) return std::string(runtime.name);
                for (const auto& argument : process.arguments) {
                    if (matches_runtime_pattern(pattern, argument)) return std::string(runtime.name);
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> split_proc_cmdline(std::string_view data) {
    std::vector<std::string> arguments;
    if (data.empty()) return arguments;
    if (data.back() == '\0') data.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = data.find('\0', start);
        arguments.emplace_back(data.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return arguments;
}

std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc_root) {
    std::vector<ProcessInfo> processes;
    std::error_code error;
    std::filesystem::directory_iterator entries(proc_root, error);
    if (error) throw Error("Cannot list the processes in " + proc_root.string() + ": " + error.message());
    for (const auto& entry : entries) {
        const std::string pid = entry.path().filename().string();
        if (!machine_facts_detail::is_process_folder(pid)) continue;
        ProcessInfo process;
        process.name = machine_facts_detail::read_small_file(entry.path() / "comm");
        if (!process.name.empty() && process.name.back() == '\n') process.name.pop_back();
        process.arguments =
            split_proc_cmdline(machine_facts_detail::read_small_file(entry.path() / "cmdline"));
        // The kernel cuts names at 15 characters; the program's own file name completes them.
        if (process.name.size() >= machine_facts_detail::kKernelNameLength && !process.arguments.empty()) {
            const std::string program = std::filesystem::path(process.arguments.front()).filename().string();
            if (program.starts_with(process.name)) process.name = program;
        }
        processes.push_back(std::move(process));
    }
    return processes;
}

const std::optional<std::string>& container_environment() {
    static const std::optional<std::string> found = []() -> std::optional<std::string> {
        try {
            return detect_container_runtime(list_processes());
        } catch (const std::exception& e) {
            log::debug("Could not look for a container runtime among the processes: {}", e.what());
            return std::nullopt;
        }
    }();
    return found;
}

const std::string& platform_name() {
    static const std::string name = [] {
        utsname system{};
        if (uname(&system) != 0) return std::string("unknown");
        std::string lower = system.sysname;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower;
    }();
    return name;
}

std::optional<double> disk_usage_percent(const std::filesystem::path& path) {
    struct statvfs stats {};
    if (statvfs(path.c_str(), &stats) != 0) return std::nullopt;
    const double used =
        static_cast<double>(stats.f_blocks - stats.f_bfree) * static_cast<double>(stats.f_frsize);
    const double available = static_cast<double>(stats.f_bavail) * static_cast<double>(stats.f_frsize);
    if (used + available <= 0) return 0.0;
    return std::round(used / (used + available) * 1000.0) / 10.0;
}

}  // namespace drovanel
