#pragma once

// The loading half of Tagged (tagged.hpp): the tables from `object_type` to each member's loader. It
// instantiates every member's load, so only the one .cpp that defines a family's codec includes it.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <boost/mp11.hpp>
#include <fmt/format.h>

#include "core/models/json.hpp"
#include "core/models/tagged.hpp"

namespace drovanel {

template <class Family>
Tagged<Family> Tagged<Family>::load(const json::Json& json, json::LoadContext& context) {
    using Loader = Tagged (*)(const json::Json&, json::LoadContext&);
    static const auto loaders = [] {
        std::unordered_map<std::string_view, Loader> table;
        boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, Members>>([&](auto identity) {
            using T = typename decltype(identity)::type;
            static_assert(TaggedRecord<T>, "every member of a tagged family declares its object_type");
            table.emplace(T::object_type, [](const json::Json& input, json::LoadContext& ctx) -> Tagged {
                return Tagged(json::load_value<T>(input, ctx));
            });
        });
        return table;
    }();
    context.expect(json.is_object(), "an object", json);
    std::string_view tag = json::detail::tag_of(json, context);
    auto loader = loaders.find(tag);
    if (loader == loaders.end()) {
        context.fail(fmt::format(
            "Input tag '{}' found using 'object_type' does not match any member of the union", tag));
    }
    return loader->second(json, context);
}

namespace tagged_detail {

// A family's tags are type names, mostly of eight letters or more: their length and first and last
// eight bytes tell them apart, for a fraction of hashing every byte (each stored message looks its
// tag up).
struct TagHash {
    std::size_t operator()(std::string_view tag) const noexcept {
        if (tag.size() < 8) return std::hash<std::string_view>{}(tag);
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, tag.data(), 8);
        std::memcpy(&tail, tag.data() + tag.size() - 8, 8);
        return static_cast<std::size_t>((head * 0x9E3779B97F4A7C15ULL) ^
                                        ((tail ^ tag.size()) * 0xC2B2AE3D27D4EB4FULL));
    }
};

}  // namespace tagged_detail

template <class Family>
std::optional<Tagged<Family>> Tagged<Family>::load_fast(const json::FastValue& value) {
    using Loader = std::optional<Tagged> (*)(const json::FastValue&);
    static const auto loaders = [] {
        std::unordered_map<std::string_view, Loader, tagged_detail::TagHash> table;
        boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, Members>>([&](auto identity) {
            using T = typename decltype(identity)::type;
            table.emplace(T::object_type, [](const json::FastValue& input) -> std::optional<Tagged> {
                // Loaded where it is kept, not moved there afterwards.
                std::shared_ptr<T> loaded;
                {
                    const ObjectID::PlaceholderScope placeholders;
                    loaded = std::make_shared<T>();
                }
                if (!json::detail::load_fast_into(input, *loaded)) return std::nullopt;
                return Tagged(std::shared_ptr<const T>(std::move(loaded)));
            });
        });
        return table;
    }();
    if (value.kind() != json::FastValue::Kind::OBJECT) return std::nullopt;
    const std::optional<std::string_view> tag = json::detail::fast_tag_of(value);
    if (!tag) return std::nullopt;
    auto loader = loaders.find(*tag);
    if (loader == loaders.end()) return std::nullopt;
    return loader->second(value);
}

}  // namespace drovanel

#define DROVANEL_DEFINE_TAGGED_JSON(Family)  \
    template class drovanel::Tagged<Family>; \
    DROVANEL_DEFINE_JSON(drovanel::Tagged<Family>)
