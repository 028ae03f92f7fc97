#pragma once

// Facts about the machine that error reports carry: the container runtime found among the user's
// processes, the platform's name and how full a file system is. Each is cheap to ask again, except
// the process scan, which `container_environment()` does once per process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel {

// One running process as the operating system lists it; unreadable parts are left empty.
struct ProcessInfo {
    std::string name;
    std::vector<std::string> arguments;
};

// How a runtime shows in a process name or argument.
struct RuntimePattern {
    enum class Kind {
        // The text contains `text` anywhere; a "." in it stands for any one character.
        CONTAINS,
        // The text begins with `text` followed by a blank, or is `text` alone.
        COMMAND_WORD,
    };
    Kind kind;
    std::string_view text;
};

struct ContainerRuntime {
    std::string_view name;
    std::vector<RuntimePattern> patterns;
};

// The runtimes in the order they are looked for.
const std::vector<ContainerRuntime>& container_runtimes();

bool matches_runtime_pattern(const RuntimePattern& pattern, std::string_view text);

// Walks the processes in order; for each, tries the runtimes in order and each runtime's patterns
// against the name and every argument. The first match names the runtime.
std::optional<std::string> detect_container_runtime(const std::vector<ProcessInfo>& processes);

// The processes of /proc in the order the kernel lists them. Processes that end meanwhile or cannot
// be read give empty names and arguments.
std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc_root = "/proc");

// The arguments of a /proc/<pid>/cmdline text: separated by NULs, the last one ended by one.
std::vector<std::string> split_proc_cmdline(std::string_view data);

// `detect_container_runtime` of this machine's processes, worked out on the first call and kept,
// also when none is found. A failed scan counts as none (logged at debug level).
const std::optional<std::string>& container_environment();

// The operating system's platform name in lower case ("linux", "darwin"), worked out once.
const std::string& platform_name();

// The share of the file system holding `path` that is in use, in percent with one decimal, as
// `df` counts it (space reserved for the superuser is not available). Absent when it cannot be read.
std::optional<double> disk_usage_percent(const std::filesystem::path& path);

}  // namespace drovanel
