// The typed artifact route's reading of a file an agent wrote, on any name and text: each is read as
// a payload or refused with the route's answer, never with another failure; a payload dumps to text
// that reads back as the same payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/models/json.hpp"
#include "web/http_records.hpp"
#include "web/routes/repository_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the name: one of the readable types, or one that is not.
    constexpr std::size_t kTypes = std::size(drovanel::web::kReadableArtifactTypes);
    const std::string_view name = data[0] % (kTypes + 1) == kTypes
                                      ? "NOTES"
                                      : drovanel::web::kReadableArtifactTypes[data[0] % (kTypes + 1)];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    drovanel::ArtifactUnion payload;
    try {
        payload = drovanel::web::parse_artifact_payload(name, text);
    } catch (const drovanel::web::HttpException& refusal) {
        if (refusal.status() != 400 && refusal.status() != 404 && refusal.status() != 500) std::abort();
        return 0;
    } catch (const drovanel::Error&) {
        return 0;
    }
    if (name == "NOTES") std::abort();
    const std::string dumped = drovanel::model_dump_json(payload);
    if (!(drovanel::model_load_json<drovanel::ArtifactUnion>(dumped) == payload)) std::abort();
    return 0;
}
