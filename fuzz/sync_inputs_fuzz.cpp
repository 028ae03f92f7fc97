// The file-tree sync's outside inputs as any bytes: a remote URL (the environment's endpoint) and
// `git status --ignored=matching --porcelain -z` output. A parsed URL gives back a Unison root ending
// in its port and absolute path, with no line break or NUL; every ignored pattern is one profile line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "services/local_sync/mutagen_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto endpoint = drovanel::parse_remote_mutagen_url(input);
        if (endpoint.port < 0 || endpoint.port > 99999 || endpoint.path.empty() ||
            endpoint.path.front() != '/')
            std::abort();
        const std::string tail = ":" + std::to_string(endpoint.port) + "/" + endpoint.path;
        const std::string root = endpoint.unison_root();
        if (root.size() < tail.size() || root.compare(root.size() - tail.size(), tail.size(), tail) != 0)
            std::abort();
        if (root.find('\n') != std::string::npos || root.find('\0') != std::string::npos) std::abort();
    } catch (const drovanel::ValueError&) {
    }
    for (const auto& pattern : drovanel::parse_git_ignored_porcelain(input)) {
        if (pattern.rfind("Path ", 0) != 0 || pattern.size() == 5 || pattern.find('\n') != std::string::npos)
            std::abort();
    }
    return 0;
}
