#include "interfaces/artifacts/artifacts.hpp"

#include <boost/url/parse.hpp>

#include "core/models/json.hpp"

namespace drovanel {

std::optional<std::string> artifact_file_path(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::file) return std::nullopt;
    // "file://host/..." names another machine's root; a relative or empty path names no file.
    if (!parsed->has_authority() || !parsed->encoded_authority().empty()) return std::nullopt;
    if (parsed->has_query() || parsed->has_fragment() || !parsed->is_path_absolute()) return std::nullopt;
    std::string path;
    bool is_inside_artifacts = false;
    const auto segments = parsed->segments();
    std::size_t index = 0;
    for (const std::string segment : segments) {
        const bool is_last = ++index == segments.size();
        // Decoded, so "%2e%2e" and "%2F" are caught as well.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return std::nullopt;
        }
        if (!is_last && segment == kArtifactsFolderName) is_inside_artifacts = true;
        path += '/';
        path += segment;
    }
    if (!is_inside_artifacts) return std::nullopt;
    return path;
}

void FileAgentArtifact::validate() const {
    if (!artifact_file_path(url)) {
        throw ValidationError(
            "FileAgentArtifact",
            {{"url", "Input should be a file:// URL of a file inside an artifacts folder"}});
    }
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::ArtifactUnion);
DROVANEL_DEFINE_JSON(drovanel::FileAgentArtifact);
