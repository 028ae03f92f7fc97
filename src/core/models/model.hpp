#pragma once

// Records: plain aggregates held by value, their fields listed with BOOST_DESCRIBE_STRUCT
// (inherited fields first). A record may declare, as static members:
//   model_kind       ModelKind::FROZEN / MUTABLE / SERIALIZABLE (default SERIALIZABLE)
//   required_fields  names of fields that input must give; every other field falls back to
//                    its default member initialiser when absent
//   object_type      its tag in tagged unions, the class name ("DockerMarker")
//   discriminator    a key and value that tell it apart in unions instead of object_type
//                    ({"content_type", "diff"}); written first, another value refused on input
//   validate()       a const member that throws ValidationError for values the types allow
//                    but the record does not; it runs on every load and edited copy
//   has_undescribed_fields
//                    true when an aggregate keeps a field out of its JSON form on purpose (a
//                    cache, a live handle). Without it, a field missing from
//                    BOOST_DESCRIBE_STRUCT is a compile error: it would be dropped silently.
//
//   struct Point {
//       static constexpr std::string_view required_fields[] = {"x"};
//       int x;
//       int y = 0;
//       bool operator==(const Point&) const = default;
//   };
//   BOOST_DESCRIBE_STRUCT(Point, (), (x, y))

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

namespace drovanel {

enum class ModelKind {
    FROZEN,        // immutable; unknown input keys are refused; field names only
    MUTABLE,       // fields may be reassigned; unknown input keys are refused
    SERIALIZABLE,  // immutable; unknown keys dropped; snake_case or camelCase keys
};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

template <class T>
using record_members =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
consteval ModelKind model_kind_of() {
    if constexpr (requires { T::model_kind; }) {
        return T::model_kind;
    } else {
        return ModelKind::SERIALIZABLE;
    }
}

template <class T>
concept TaggedRecord = Record<T> && requires {
    { T::object_type } -> std::convertible_to<std::string_view>;
};

// A union member told apart by another key than object_type: the key and this record's value.
struct Discriminator {
    std::string_view key;
    std::string_view value;
};

template <class T>
concept DiscriminatedRecord = Record<T> && requires {
    { T::discriminator } -> std::convertible_to<Discriminator>;
};

template <class T>
concept SelfValidating = requires(const T& value) {
    value.validate();
};

// "task_update_by_task_id" -> "taskUpdateByTaskId"
std::string to_camel_case(std::string_view snake);

namespace model_detail {

template <template <class...> class List, class... Members>
consteval auto names_of(List<Members...>) {
    return std::array<std::string_view, sizeof...(Members)>{std::string_view(Members::name)...};
}

template <class T>
consteval bool is_field_name(std::string_view name) {
    for (std::string_view field : names_of(record_members<T>{})) {
        if (field == name) return true;
    }
    return false;
}

// Stands for any field's initialiser, so that aggregate initialisation counts the fields.
struct AnyField {
    template <class U>
    operator U&() const&& noexcept;  // NOLINT(google-explicit-constructor): converts to every field
};

template <class T, std::size_t... I>
consteval bool is_initialisable_with(std::index_sequence<I...>) {
    return requires {
        T{(void(I), AnyField{})...};
    };
}

// Fields of an aggregate, each direct base counted as one: the largest number of initialisers it
// takes (fewer always work, so a binary search finds it).
template <class T>
consteval std::size_t aggregate_field_count() {
    std::size_t low = 0;
    std::size_t high = 64;
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        bool is_ok = false;
        boost::mp11::mp_with_index<65>(middle, [&](auto count) {
            is_ok = is_initialisable_with<T>(std::make_index_sequence<decltype(count)::value>{});
        });
        if (is_ok) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

template <class T>
consteval bool are_all_fields_described() {
    if constexpr (!std::is_aggregate_v<T>) {
        return true;  // private fields are listed by the type itself
    } else if constexpr (requires { T::has_undescribed_fields; }) {
        static_assert(T::has_undescribed_fields, "has_undescribed_fields is only ever true");
        return true;
    } else {
        constexpr std::size_t described =
            boost::mp11::mp_size<boost::describe::describe_bases<T, boost::describe::mod_any_access>>::value +
            boost::mp11::mp_size<
                boost::describe::describe_members<T, boost::describe::mod_any_access>>::value;
        return aggregate_field_count<T>() == described;
    }
}

template <class T>
consteval bool are_required_fields_declared() {
    if constexpr (requires { T::required_fields; }) {
        for (std::string_view name : T::required_fields) {
            if (!is_field_name<T>(name)) return false;
        }
    }
    return true;
}

}  // namespace model_detail

// Field names of a record in declaration order, with their camelCase aliases and whether input
// must give them. Built once per type.
struct FieldNames {
    std::vector<std::string_view> snake;
    std::vector<std::string> camel;
    std::vector<bool> is_required;
};

template <Record T>
const FieldNames& field_names() {
    static_assert(model_detail::are_required_fields_declared<T>(), "required_fields names a field T lacks");
    static_assert(model_detail::are_all_fields_described<T>(),
                  "a field (or base) of T is missing from BOOST_DESCRIBE_STRUCT, so JSON would drop it");
    static const FieldNames names = [] {
        FieldNames result;
        boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
            std::string_view name = member.name;
            bool is_required = false;
            if constexpr (requires { T::required_fields; }) {
                for (std::string_view required : T::required_fields) is_required |= required == name;
            }
            result.snake.push_back(name);
            result.camel.push_back(to_camel_case(name));
            result.is_required.push_back(is_required);
        });
        return result;
    }();
    return names;
}

template <class T>
void revalidate(const T& value) {
    if constexpr (SelfValidating<T>) value.validate();
}

// An edited copy: `evolve(task, [&](Task& d) { d.outcome = outcome; })`. The source is unchanged;
// the copy is validated again.
template <class T, class Edit>
requires std::is_invocable_v<Edit, T&> T evolve(const T& source, Edit&& edit) {
    T draft = source;
    std::forward<Edit>(edit)(draft);
    revalidate(draft);
    return draft;
}

// A copy with one field replaced: `with(state, &TaskState::title, "New title")`.
template <class T, class Field, class Value>
T with(const T& source, Field T::*field, Value&& value) {
    return evolve(source, [&](T& draft) { draft.*field = std::forward<Value>(value); });
}

}  // namespace drovanel
