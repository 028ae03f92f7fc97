// parse_text on any text against nlohmann's parse alone (the fast structural parse is only a
// shortcut): the same tree, with the same number types, key order and repeated-key outcome, or the
// same failure.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/json.hpp"

namespace drovanel::fuzz {
namespace {

using json::Json;

bool is_identical(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        auto other = b.items().begin();
        for (const auto& member : a.items()) {
            if (member.key() != other.key() || !is_identical(member.value(), other.value())) return false;
            ++other;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!is_identical(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return (x == y && std::signbit(x) == std::signbit(y)) || (std::isnan(x) && std::isnan(y));
    }
    return a == b;
}

struct Parsed {
    std::optional<Json> tree;
    std::string failure;
};

template <class Parse>
Parsed parse_with(Parse&& parse) {
    try {
        return {parse(), {}};
    } catch (const ValidationError& error) {
        return {std::nullopt, error.what()};
    }
}

}  // namespace
}  // namespace drovanel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fuzz::Parsed fast = fuzz::parse_with([&] { return json::parse_text(text, "Fuzzed"); });
    const fuzz::Parsed reference =
        fuzz::parse_with([&] { return json::detail::parse_text_reference(text, "Fuzzed"); });
    if (fast.failure != reference.failure || fast.tree.has_value() != reference.tree.has_value())
        std::abort();
    if (fast.tree && !fuzz::is_identical(*fast.tree, *reference.tree)) std::abort();
    return 0;
}
