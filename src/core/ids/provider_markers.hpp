#pragma once

// Compile-time tags that tie provider-specific types (environment ids, images, environments) to one
// provider, so that one provider's id cannot be handed to another provider's operation. They are
// records without fields, never stored or sent.

#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/describe.hpp>

namespace drovanel {

struct DockerMarker {
    static constexpr std::string_view object_type = "DockerMarker";
    bool operator==(const DockerMarker&) const = default;
};
BOOST_DESCRIBE_STRUCT(DockerMarker, (), ())

struct LocalMarker {
    static constexpr std::string_view object_type = "LocalMarker";
    bool operator==(const LocalMarker&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalMarker, (), ())

struct ModalMarker {
    static constexpr std::string_view object_type = "ModalMarker";
    bool operator==(const ModalMarker&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModalMarker, (), ())

using ProviderMarkerTypes = std::variant<ModalMarker, DockerMarker, LocalMarker>;

template <class T>
concept ProviderMarkerT =
    std::same_as<T, ModalMarker> || std::same_as<T, DockerMarker> || std::same_as<T, LocalMarker>;

}  // namespace drovanel
