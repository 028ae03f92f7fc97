#pragma once

// The manifest list of the published control-plane image, as Docker's manifest inspection prints it:
// {"manifests": [{"digest": "sha256:...", "platform": {"architecture": "amd64", ...}, ...}, ...], ...}.
// Other keys are ignored.

#include <string>
#include <string_view>

namespace drovanel {

// The digest (after the last "sha256:") of the one entry for `architecture`. ValueError for a text
// that is no such list; TelvoItertoolsValueError "Expected exactly one value" unless exactly one
// entry names the architecture.
std::string control_plane_manifest_digest(std::string_view manifest_text, std::string_view architecture);

}  // namespace drovanel
