// git's NUL-separated file list as any bytes: every name is kept byte for byte (no piece is empty
// or holds a NUL, and the names together are the input without its NULs).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/environment/repo_tarball.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    for (const std::string& name : drovanel::split_nul_separated_names(text)) {
        if (name.empty() || name.find('\0') != std::string::npos) std::abort();
        joined += name;
    }
    std::string without_nuls;
    for (const char c : text) {
        if (c != '\0') without_nuls.push_back(c);
    }
    if (joined != without_nuls) std::abort();
    return 0;
}
