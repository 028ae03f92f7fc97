// What the control plane and the image fetch read: the manifest list shipped with the program and
// the output of `docker load`. Reading never fails but by refusing the text; a digest found is a
// non-empty run after "sha256:" of an entry of the architecture.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/utils/sequences.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/image_tarball.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const char* architecture : {"amd64", "arm64"}) {
        try {
            const std::string digest = drovanel::control_plane_manifest_digest(input, architecture);
            if (digest.empty() || digest.find("sha256:") != std::string::npos) std::abort();
        } catch (const drovanel::ValueError&) {
        } catch (const drovanel::TelvoItertoolsValueError&) {
        }
    }
    for (const auto& name : drovanel::image_tarball_detail::loaded_image_names(input)) {
        if (name.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
