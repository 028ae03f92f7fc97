#pragma once

// JSON Schemas of records, generated from their descriptions: what the stored JSON of a nested
// record looks like, so that a change that could break stored rows is noticed (see
// migrations/json_schemas.hpp). Records are written out inline; the dialect only needs to be
// stable between runs of one program version.
//
//   json::Json schema = json_schema<SendEmailTaskInputsV1>();
//   // {"type":"object","title":"SendEmailTaskInputsV1","properties":{...},"required":[...]}
//
// A leaf type outside the ones below declares its schema with a `static Json json_schema()` in its
// json::Traits, or by specialising SchemaOf<T>.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/mp11.hpp>

#include "core/ids/external_ids.hpp"
#include "core/ids/object_id.hpp"
#include "core/models/enum.hpp"
#include "core/models/json.hpp"
#include "core/models/model.hpp"
#include "core/models/score.hpp"
#include "core/models/tagged.hpp"
#include "core/models/time.hpp"
#include "core/models/valued_enum.hpp"
#include "core/secrets/secret.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/utils/type_traits.hpp"
#include "interfaces/chat/fixed_text.hpp"

namespace drovanel::schema {

template <class T, class Enable = void>
struct SchemaOf {};

// Any JSON value.
template <>
struct SchemaOf<SerializedArg> {
    static json::Json schema() { return json::Json::object(); }
};

template <FixedTextLiteral Literal>
struct SchemaOf<FixedText<Literal>> {
    static json::Json schema() {
        return {{"const", std::string(FixedText<Literal>::value)}, {"type", "string"}};
    }
};

// Written as its mask, a string.
template <>
struct SchemaOf<Secret> {
    static json::Json schema() { return {{"type", "string"}}; }
};

template <class T>
struct SchemaOf<T, std::enable_if_t<std::is_base_of_v<NormalizedScore, T>>> {
    static json::Json schema() { return {{"maximum", 1.0}, {"minimum", 0.0}, {"type", "number"}}; }
};

namespace detail {

template <class T>
struct SchemaIsPair : std::false_type {};
template <class A, class B>
struct SchemaIsPair<std::pair<A, B>> : std::true_type {};

template <class T>
json::Json enum_schema(const std::vector<std::string_view>& texts) {
    json::Json values = json::Json::array();
    for (std::string_view text : texts) values.push_back(std::string(text));
    return {{"enum", values}, {"type", "string"}};
}

template <class T>
bool is_required_field(std::string_view name) {
    if constexpr (requires { T::required_fields; }) {
        for (std::string_view required : T::required_fields) {
            if (required == name) return true;
        }
    }
    return false;
}

}  // namespace detail

template <class T>
json::Json json_schema();

template <class... Ts>
json::Json any_of_schema() {
    json::Json members = json::Json::array();
    (members.push_back(json_schema<Ts>()), ...);
    return {{"anyOf", members}};
}

template <Record T>
json::Json record_schema() {
    json::Json properties = json::Json::object();
    json::Json required = json::Json::array();
    if constexpr (TaggedRecord<T>) {
        properties["object_type"] = {{"const", std::string(T::object_type)}, {"type", "string"}};
    }
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(std::declval<T>().*member.pointer)>;
        properties[std::string(member.name)] = json_schema<Field>();
        if (detail::is_required_field<T>(member.name) || json::detail::is_always_required<Field>) {
            required.push_back(std::string(member.name));
        }
    });
    json::Json out = {{"type", "object"}, {"title", json::type_name_of<T>()}, {"properties", properties}};
    if (!required.empty()) out["required"] = required;
    return out;
}

template <class T>
json::Json json_schema() {
    using namespace detail;
    if constexpr (requires { SchemaOf<T>::schema(); }) {
        return SchemaOf<T>::schema();
    } else if constexpr (requires { json::Traits<T>::json_schema(); }) {
        return json::Traits<T>::json_schema();
    } else if constexpr (std::is_same_v<T, json::Json>) {
        return json::Json::object();
    } else if constexpr (std::is_same_v<T, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_integral_v<T>) {
        return {{"type", "integer"}};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {{"type", "number"}};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return {{"type", "string"}};
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        return {{"format", "date-time"}, {"type", "string"}};
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return {{"format", "path"}, {"type", "string"}};
    } else if constexpr (std::is_base_of_v<ObjectID, T>) {
        return {{"pattern", "^" + std::string(T::tag) + "_[0-9a-z]{26}$"}, {"type", "string"}};
    } else if constexpr (std::is_base_of_v<NonEmptyStr, T>) {
        return {{"minLength", 1}, {"type", "string"}};
    } else if constexpr (DescribedEnum<T>) {
        return enum_schema<T>(enum_texts<T>());
    } else if constexpr (ValuedEnum<T>) {
        std::vector<std::string_view> texts;
        for (const auto& [_, text] : EnumValues<T>::values) texts.push_back(text);
        return enum_schema<T>(texts);
    } else if constexpr (IsOptional<T>::value) {
        return {{"anyOf", json::Json::array({json_schema<typename T::value_type>(), {{"type", "null"}}})}};
    } else if constexpr (IsVariant<T>::value) {
        return []<class... Ts>(std::type_identity<std::variant<Ts...>>) {
            return any_of_schema<Ts...>();
        }(std::type_identity<T>{});
    } else if constexpr (requires { typename T::MessageUnion; }) {
        return []<class... Ts>(boost::mp11::mp_list<Ts...>) {
            return any_of_schema<Ts...>();
        }(typename T::MessageUnion::Members{});
    } else if constexpr (IsTagged<T>::value) {
        return []<class... Ts>(boost::mp11::mp_list<Ts...>) {
            return any_of_schema<Ts...>();
        }(typename T::Members{});
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        json::Json out = {{"items", json_schema<typename T::value_type>()}, {"type", "array"}};
        if constexpr (IsSet<T>::value) out["uniqueItems"] = true;
        return out;
    } else if constexpr (SchemaIsPair<T>::value) {
        // A pair is written as a two-item array.
        return {{"maxItems", 2},
                {"minItems", 2},
                {"prefixItems", json::Json::array({json_schema<typename T::first_type>(),
                                                   json_schema<typename T::second_type>()})},
                {"type", "array"}};
    } else if constexpr (IsMap<T>::value) {
        return {{"additionalProperties", json_schema<typename T::mapped_type>()}, {"type", "object"}};
    } else if constexpr (Record<T>) {
        return record_schema<T>();
    } else {
        static_assert(sizeof(T) == 0, "no JSON Schema for this type: specialise schema::SchemaOf<T>");
    }
}

// The nested records inside a field type: its leaves through absent values and unions that are
// records, each with its class name.
template <class T>
struct NestedRecords {
    using type = boost::mp11::mp_if_c<Record<T>, boost::mp11::mp_list<T>, boost::mp11::mp_list<>>;
};
template <class T>
struct NestedRecords<std::optional<T>> {
    using type = typename NestedRecords<T>::type;
};
template <class... Ts>
struct NestedRecords<std::variant<Ts...>> {
    using type = boost::mp11::mp_append<typename NestedRecords<Ts>::type...>;
};
template <class F>
struct NestedRecords<Tagged<F>> {
    using type = typename F::Members;
};

template <class T>
requires requires {
    typename T::MessageUnion;
}
struct NestedRecords<T> {
    using type = typename T::MessageUnion::Members;
};

}  // namespace drovanel::schema
