// The gateway proxy's target from any path: resolving never fails other than by refusing, and what
// it accepts always lies below the base URL, on its scheme and host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/routes/gateway_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::string_view kBase = "http://gateway.test:8080/api/v1/";
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto target = drovanel::web::resolve_gateway_target(kBase, path);
    if (!target) return 0;
    if (!target->starts_with(kBase)) std::abort();
    const std::string_view rest = std::string_view(*target).substr(kBase.size());
    // Nothing after the base may climb back up (empty segments are only a path's).
    if (rest.find("/../") != std::string_view::npos || rest.starts_with("../") || rest == ".." ||
        rest.find('\\') != std::string_view::npos || rest.find('?') != std::string_view::npos ||
        rest.find('#') != std::string_view::npos) {
        std::abort();
    }
    return 0;
}
