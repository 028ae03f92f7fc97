// drovanel.toml as any bytes: the version rewrite either refuses or returns a manifest whose
// [project] version is the new one and whose other lines are the old ones.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/maint/release/project_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        drovanel::maint::project_version_of(text, "fuzz");
    } catch (const drovanel::maint::ProjectManifestError&) {
    }
    std::string rewritten;
    try {
        rewritten = drovanel::maint::with_project_version(text, "9.8.7rc6");
    } catch (const drovanel::maint::ProjectManifestError&) {
        return 0;
    }
    if (drovanel::maint::project_version_of(rewritten, "fuzz") != "9.8.7rc6") std::abort();
    std::size_t old_lines = 0;
    std::size_t new_lines = 0;
    for (const char c : text) old_lines += c == '\n' ? 1 : 0;
    for (const char c : rewritten) new_lines += c == '\n' ? 1 : 0;
    if (old_lines != new_lines) std::abort();
    return 0;
}
