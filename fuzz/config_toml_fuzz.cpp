// config.toml loading on any bytes: an InvalidConfigError or a configuration, and a configuration
// that is saved loads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "config/user_config_file.hpp"

namespace {

// Removed when libFuzzer ends the run (it exits through exit(), which runs static destructors).
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "config_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& scratch_folder() {
    static const ScratchFolder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = scratch_folder() / "config.toml";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    drovanel::UserConfig config;
    try {
        config = drovanel::load_config(path);
    } catch (const drovanel::InvalidConfigError&) {
        return 0;
    }
    const auto saved = scratch_folder() / "saved.toml";
    drovanel::save_config(config, saved);
    if (!(drovanel::load_config(saved) == config)) std::abort();
    return 0;
}
