#pragma once

// Type-prefixed ids in the TypeID format: a tag naming the kind of object, an underscore and the
// base32 form of a UUID version 7. Each id type fixes its tag, so a task id never reads as a
// project id. Declaring a new id type (see object_ids.hpp):
//
//     struct TaskID : TypedObjectID<TaskID> {
//         static constexpr std::string_view tag = "tsk";
//         using TypedObjectID::TypedObjectID;
//     };

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/ids/typeid_codec.hpp"
#include "core/ids/typeid_errors.hpp"
#include "core/ids/uuid_v7.hpp"

namespace drovanel {

class ObjectID {
  public:
    static constexpr std::string_view tag = "oid";

    // A fresh id holding a new UUID version 7.
    ObjectID() : ObjectID(kFresh, tag) {}
    // Parses `text` as this type: "<tag>_<suffix>" or a bare suffix. Throws TypeIDFormatError,
    // TypeIDPrefixMismatchError (another type's tag, tested before the suffix) or TypeIDSuffixError.
    explicit ObjectID(std::string_view text) : ObjectID(kParse, tag, text) {}

    // While one is alive on this thread, ids made without a value are placeholders (the nil UUID)
    // instead of fresh ones. Only for a loader that then sets every field of the record it made
    // (json.hpp): a fresh id per record, made and encoded only to be overwritten, costs more than
    // reading the stored one.
    class PlaceholderScope {
      public:
        PlaceholderScope() noexcept;
        ~PlaceholderScope();
        PlaceholderScope(const PlaceholderScope&) = delete;
        PlaceholderScope& operator=(const PlaceholderScope&) = delete;
    };

    // Always the tag of the type the id was made as, also after it is copied into a base type.
    std::string_view prefix() const { return prefix_; }
    std::string_view suffix() const { return {suffix_.data(), suffix_.size()}; }
    Uuid uuid() const { return decode_typeid_suffix(suffix()); }
    // "<prefix>_<suffix>": the id's form everywhere outside memory.
    std::string str() const;

    // Equal when prefix and suffix are; never equal to a text, so there is no comparison with one.
    friend bool operator==(const ObjectID& a, const ObjectID& b) {
        return a.suffix_ == b.suffix_ && a.prefix_ == b.prefix_;
    }
    // Ordered by text form, so ids of one type made in later milliseconds sort later.
    friend std::strong_ordering operator<=>(const ObjectID& a, const ObjectID& b);

  protected:
    struct Fresh {};
    struct Parse {};
    static constexpr Fresh kFresh{};
    static constexpr Parse kParse{};

    ObjectID(Fresh, std::string_view tag);
    ObjectID(Parse, std::string_view tag, std::string_view text);

  private:
    std::string_view prefix_;  // refers to the static tag of the id's type
    TypeIdSuffix suffix_;
};

std::ostream& operator<<(std::ostream& stream, const ObjectID& id);

// Base of every id type: `Derived::tag` is checked at compile time. `Base` is ObjectID or, for a
// subtype of another id type (LocalImageID of ImageID), that type.
template <class Derived, class Base = ObjectID>
class TypedObjectID : public Base {
  public:
    TypedObjectID() : Base(ObjectID::kFresh, checked_tag()) {}
    explicit TypedObjectID(std::string_view text) : Base(ObjectID::kParse, checked_tag(), text) {}

  protected:
    TypedObjectID(ObjectID::Fresh fresh, std::string_view tag) : Base(fresh, tag) {}
    TypedObjectID(ObjectID::Parse parse, std::string_view tag, std::string_view text)
        : Base(parse, tag, text) {}

  private:
    static constexpr std::string_view checked_tag() {
        static_assert(is_valid_typeid_prefix(Derived::tag),
                      "Invalid prefix: an id tag is lower-case letters and underscores, begins and ends "
                      "with a letter and has at most 63 characters");
        static_assert(Derived::tag != Base::tag, "an id type declares its own tag");
        return Derived::tag;
    }
};

}  // namespace drovanel

namespace std {

template <class T>
requires std::derived_from<T, drovanel::ObjectID>
struct hash<T> {
    std::size_t operator()(const drovanel::ObjectID& id) const noexcept {
        const std::size_t prefix_hash = std::hash<std::string_view>{}(id.prefix());
        const std::size_t suffix_hash = std::hash<std::string_view>{}(id.suffix());
        return prefix_hash ^ (suffix_hash + 0x9e3779b97f4a7c15ULL + (prefix_hash << 6) + (prefix_hash >> 2));
    }
};

}  // namespace std

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<drovanel::ObjectID, T>>>
    : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const drovanel::ObjectID& id, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(id.str(), context);
    }
};
