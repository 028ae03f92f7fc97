// config.toml loading on any bytes: an InvalidConfigError or a configuration, and a configuration
// that is saved loads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "config/user_config_file.hpp"

namespace {

std::filesystem::path scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "config_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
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
