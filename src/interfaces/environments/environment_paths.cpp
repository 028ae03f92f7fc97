#include "interfaces/environments/environment_paths.hpp"

#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

namespace {

// Symbolic links followed before a path counts as a loop (the kernel's own limit).
constexpr int kMaxSymlinkHops = 40;

[[noreturn]] void refuse(std::string_view path, std::string_view reason) {
    throw EnvironmentFailure(fmt::format("Refusing the path '{}': it {}", path, reason));
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto root_part = root.begin();
    auto part = path.begin();
    for (; root_part != root.end(); ++root_part, ++part) {
        // A trailing separator shows as an empty last component.
        if (root_part->empty() && std::next(root_part) == root.end()) break;
        if (part == path.end() || *part != *root_part) return false;
    }
    return true;
}

// Where `path` really leads: existing links resolved, then a dangling last link followed by hand
// (it would be created through when written).
std::filesystem::path resolve(std::filesystem::path path, std::string_view shown) {
    std::error_code error;
    for (int hops = 0; hops < kMaxSymlinkHops; ++hops) {
        std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
        if (error) refuse(shown, fmt::format("cannot be resolved ({})", error.message()));
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(resolved, error))) return resolved;
        std::filesystem::path target = std::filesystem::read_symlink(resolved, error);
        if (error) refuse(shown, fmt::format("cannot be resolved ({})", error.message()));
        path = target.is_absolute() ? target : resolved.parent_path() / target;
    }
    refuse(shown, "leads through too many symbolic links");
}

}  // namespace

std::filesystem::path host_path_below_root(const std::filesystem::path& root,
                                           std::string_view environment_path) {
    if (environment_path.find('\0') != std::string_view::npos)
        refuse(environment_path, "holds a NUL character");
    if (environment_path.empty() || environment_path.front() != '/')
        refuse(environment_path, "is not absolute");

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= environment_path.size()) {
        std::size_t end = environment_path.find('/', start);
        if (end == std::string_view::npos) end = environment_path.size();
        const std::string_view part = environment_path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) refuse(environment_path, "leads outside the environment's root folder");
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }

    std::filesystem::path host = root;
    for (std::string_view part : parts) host /= std::filesystem::path(std::string(part));
    if (!is_within(resolve(host, environment_path), resolve(root, root.native()))) {
        refuse(environment_path, "leads outside the environment's root folder through a symbolic link");
    }
    return host;
}

std::string environment_path_below_root(const std::filesystem::path& root,
                                        const std::filesystem::path& host_path) {
    const std::filesystem::path relative =
        host_path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        refuse(host_path.native(), "is outside the environment's root folder");
    }
    std::string path = "/";
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (path.size() > 1) path += '/';
        path += part.native();
    }
    return path;
}

}  // namespace drovanel
