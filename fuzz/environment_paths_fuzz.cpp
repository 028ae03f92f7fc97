// Paths handed to an environment kept in a host folder, on any text. A path is either refused or
// lands below the root folder, and its in-environment form maps back to the same host path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/environment_paths.hpp"

namespace {

// A root with a folder and a link that stays inside it, in one fixed place that every run reuses
// (libFuzzer may end without running exit handlers); the fuzzer never writes into it.
const std::filesystem::path& fuzz_root() {
    static const std::filesystem::path root = [] {
        const auto made = std::filesystem::temp_directory_path() / "drovanel-fuzz-environment-paths";
        std::filesystem::create_directories(made / "code" / "src");
        std::error_code exists_already;
        std::filesystem::create_directory_symlink("code", made / "workspace", exists_already);
        return made;
    }();
    return root;
}

bool is_below(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto relative = path.lexically_normal().lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path& root = fuzz_root();
    std::filesystem::path host;
    try {
        host = drovanel::host_path_below_root(root, text);
    } catch (const drovanel::EnvironmentFailure&) {
        return 0;
    }
    if (!is_below(host, root)) std::abort();
    const std::string inside = drovanel::environment_path_below_root(root, host);
    if (drovanel::host_path_below_root(root, inside) != host) std::abort();
    return 0;
}
