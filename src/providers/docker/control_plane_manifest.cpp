#include "providers/docker/control_plane_manifest.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors/errors.hpp"
#include "core/utils/sequences.hpp"

namespace drovanel {

std::string control_plane_manifest_digest(std::string_view manifest_text, std::string_view architecture) {
    const auto parsed = nlohmann::json::parse(manifest_text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw ValueError("The control-plane manifest is not valid JSON");
    if (!parsed.is_object() || !parsed.contains("manifests") || !parsed["manifests"].is_array()) {
        throw ValueError("The control-plane manifest has no list \"manifests\"");
    }
    std::vector<std::string> digests;
    for (const auto& entry : parsed["manifests"]) {
        if (!entry.is_object()) throw ValueError("A control-plane manifest entry is not a JSON object");
        const auto platform = entry.find("platform");
        if (platform == entry.end() || !platform->is_object()) continue;
        const auto entry_architecture = platform->find("architecture");
        if (entry_architecture == platform->end() || !entry_architecture->is_string() ||
            entry_architecture->get<std::string>() != architecture) {
            continue;
        }
        const auto digest = entry.find("digest");
        if (digest == entry.end() || !digest->is_string()) {
            throw ValueError(
                fmt::format("The control-plane manifest entry for {} has no digest", architecture));
        }
        digests.push_back(digest->get<std::string>());
    }
    const std::string digest = only(digests);
    constexpr std::string_view kPrefix = "sha256:";
    const auto at = digest.rfind(kPrefix);
    if (at == std::string::npos || at + kPrefix.size() == digest.size()) {
        throw ValueError(
            fmt::format("The control-plane digest for {} is not a sha256 one: {}", architecture, digest));
    }
    return digest.substr(at + kPrefix.size());
}

}  // namespace drovanel
