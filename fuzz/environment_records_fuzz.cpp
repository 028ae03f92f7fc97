// The environment records as stored inside tasks and runner messages, on any text: the descriptors
// of live environments, configurations, images and provider statuses. What loads must dump to text
// that loads back to an equal record and dumps to the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ids/typeid_errors.hpp"
#include "core/models/json.hpp"
#include "interfaces/environments/environment_types.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
    T first;
    try {
        first = drovanel::model_load_json<T>(text);
    } catch (const drovanel::ValidationError&) {
        return;
    } catch (const drovanel::TypeIDError&) {
        return;
    } catch (const drovanel::TypeIDPrefixMismatchError&) {
        return;
    }
    for (bool is_camel_case : {false, true}) {
        const std::string dumped = drovanel::model_dump_json(first, {.is_camel_case = is_camel_case});
        const T second = drovanel::model_load_json<T>(dumped);
        if (!(second == first) ||
            drovanel::model_dump_json(second, {.is_camel_case = is_camel_case}) != dumped) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<drovanel::EnvironmentTypes>(text);
    round_trip<drovanel::EnvironmentConfigTypes>(text);
    round_trip<drovanel::ImageConfigTypes>(text);
    round_trip<drovanel::ImageTypes>(text);
    round_trip<drovanel::ProviderStatusTypes>(text);
    return 0;
}
