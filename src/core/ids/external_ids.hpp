#pragma once

// Ids issued by outside systems (Docker, Modal, the identity provider, the agent program), kept
// exactly as received. Unlike type-prefixed ids they compare, hash and print as their text.

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/ids/provider_markers.hpp"

namespace drovanel {

class NonEmptyStr {
  public:
    // Throws ValueError "NonEmptyStr cannot be empty" for an empty text.
    explicit NonEmptyStr(std::string text);
    // An empty placeholder for a record being built field by field: never a valid value. The
    // codec always fills such a field or reports it as required.
    NonEmptyStr() = default;

    const std::string& str() const { return text_; }

    friend bool operator==(const NonEmptyStr& a, const NonEmptyStr& b) = default;
    friend std::strong_ordering operator<=>(const NonEmptyStr& a, const NonEmptyStr& b) = default;
    friend bool operator==(const NonEmptyStr& a, std::string_view b) { return a.text_ == b; }

  private:
    std::string text_;
};

std::ostream& operator<<(std::ostream& stream, const NonEmptyStr& text);

// A text issued by an outside system.
class ExternalID : public NonEmptyStr {
  public:
    using NonEmptyStr::NonEmptyStr;
};

// An assistant message of the agent program.
struct AssistantMessageID : ExternalID {
    using ExternalID::ExternalID;
};

// A tool use of the agent program.
struct ToolUseID : ExternalID {
    using ExternalID::ExternalID;
};

struct ModalImageObjectID : ExternalID {
    using ExternalID::ExternalID;
};

struct DockerImageID : ExternalID {
    using ExternalID::ExternalID;
};

// An environment of the provider that `Marker` names.
template <ProviderMarkerT Marker>
struct EnvironmentID : ExternalID {
    using ExternalID::ExternalID;
};

// A container id.
using DockerContainerID = EnvironmentID<DockerMarker>;
using LocalEnvironmentID = EnvironmentID<LocalMarker>;
// A sandbox id.
using ModalSandboxObjectID = EnvironmentID<ModalMarker>;

using EnvironmentIDTypes = std::variant<DockerContainerID, LocalEnvironmentID, ModalSandboxObjectID>;

// A user record of the identity provider.
struct UserReference : ExternalID {
    using ExternalID::ExternalID;
};

// An organization record of the identity provider.
struct OrganizationReference : ExternalID {
    using ExternalID::ExternalID;
};

}  // namespace drovanel

namespace std {

template <class T>
requires std::derived_from<T, drovanel::NonEmptyStr>
struct hash<T> {
    std::size_t operator()(const drovanel::NonEmptyStr& text) const noexcept {
        return std::hash<std::string>{}(text.str());
    }
};

}  // namespace std

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<drovanel::NonEmptyStr, T>>>
    : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const drovanel::NonEmptyStr& text, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(text.str(), context);
    }
};
