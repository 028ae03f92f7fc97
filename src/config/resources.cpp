#include "config/resources.hpp"

#include <system_error>

#include "config/resource_dirs.hpp"

namespace drovanel {

const std::filesystem::path& resource_root() {
    static const std::filesystem::path root = [] {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) {
            const auto installed = program.parent_path().parent_path() / kResourceInstallSubdir;
            if (std::filesystem::is_directory(installed, error)) return installed;
        }
        return std::filesystem::path(kBuildResourceDir);
    }();
    return root;
}

std::filesystem::path resource_path(std::string_view relative) {
    return resource_root() / relative;
}

}  // namespace drovanel
