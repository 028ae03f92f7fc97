// Docker's output as the image clean-up reads it (image listing, disk usage report, human-readable
// sizes), from any input: each reader gives well-formed values or refuses plainly.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/docker/image_deletion.hpp"

namespace {

bool has_space(std::string_view text) {
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        for (const auto& image : drovanel::parse_image_listing(text)) {
            if (image.repository.empty() || image.tag.empty() || image.id.empty() || image.created_at.empty())
                std::abort();
            if (has_space(image.repository) || has_space(image.tag) || has_space(image.id)) std::abort();
            if (std::isspace(static_cast<unsigned char>(image.created_at.front())) ||
                std::isspace(static_cast<unsigned char>(image.created_at.back())) ||
                image.created_at.find('\n') != std::string::npos)
                std::abort();
        }
    } catch (const drovanel::DockerOutputFormatError&) {
    }

    const auto bytes = drovanel::parse_human_size_bytes(text);
    if (bytes) {
        if (*bytes < 0) std::abort();
        // Units are read in any letter case.
        std::string upper(text);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (drovanel::parse_human_size_bytes(upper) != bytes) std::abort();
    }

    const auto usage = drovanel::parse_images_disk_usage(text);
    if (usage && *usage < 0) std::abort();
    return 0;
}
