#pragma once

// The base of every stored record and the rule that turns a record's fields into columns.
//
//   struct Project : DatabaseModel {
//       static constexpr std::string_view required_fields[] = {"object_id", "name"};
//       ProjectID object_id;
//       std::string name;
//       std::optional<std::string> user_git_repo_url;   // a nullable text column
//       bool is_deleted = false;                         // an integer column holding 0 or 1
//   };
//   BOOST_DESCRIBE_STRUCT(Project, (DatabaseModel), (object_id, name, user_git_repo_url, is_deleted))
//
// What the program would check at start-up is checked when the record's tables are described
// (create_tables), at compile time: a record without `object_id`, an `object_id` that is no id
// type, or a field type that maps to no column does not compile.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/mp11.hpp>

#include "core/ids/external_ids.hpp"
#include "core/ids/object_id.hpp"
#include "core/models/enum.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/tagged.hpp"
#include "core/models/time.hpp"
#include "core/models/valued_enum.hpp"
#include "core/utils/type_traits.hpp"

namespace drovanel {

inline constexpr std::string_view OBJECT_ID = "object_id";
inline constexpr std::string_view SNAPSHOT_ID = "snapshot_id";
inline constexpr std::string_view CREATED_AT = "created_at";

struct DatabaseModel {
    Timestamp created_at = get_current_time();
    bool operator==(const DatabaseModel&) const = default;
};
BOOST_DESCRIBE_STRUCT(DatabaseModel, (), (created_at))

// True when every field but `created_at` is equal: the test of an upsert for an unchanged record.
template <Record T>
requires std::is_base_of_v<DatabaseModel, T>
bool is_content_equal(const T& a, const T& b) {
    bool is_equal = true;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        if (std::string_view(member.name) != CREATED_AT)
            is_equal = is_equal && a.*member.pointer == b.*member.pointer;
    });
    return is_equal;
}

namespace schema {

enum class ColumnType { TEXT, JSON, INTEGER, FLOAT, TIMESTAMP };

struct ColumnKind {
    ColumnType type;
    bool is_nullable;
};

namespace detail {

// A nested record: its JSON form fills a JSON column.
template <class T>
constexpr bool is_model = Record<T> || IsTagged<T>::value || requires {
    typename T::MessageUnion;
};

template <class T>
constexpr bool is_text =
    std::is_same_v<T, std::string> || std::is_base_of_v<NonEmptyStr, T> || DescribedEnum<T> || ValuedEnum<T>;

// The leaves of a field type: a union is its members, an absent value one of them.
template <class T>
struct Leaves {
    using type = boost::mp11::mp_list<T>;
};
template <class T>
struct Leaves<std::optional<T>> {
    using type = boost::mp11::mp_push_back<typename Leaves<T>::type, std::nullopt_t>;
};
template <class... Ts>
struct Leaves<std::variant<Ts...>> {
    using type = boost::mp11::mp_append<typename Leaves<Ts>::type...>;
};

template <class L>
using WithoutAbsent = boost::mp11::mp_remove<L, std::nullopt_t>;

// The keys in the order that decides ties; each a test that a leaf "is a subclass of" it.
template <ColumnType Type, template <class> class Test>
struct Key {
    static constexpr ColumnType type = Type;
    template <class T>
    static constexpr bool matches = Test<T>::value;
};
template <class T>
using IsObjectId = std::is_base_of<ObjectID, T>;
template <class T>
using IsModel = std::bool_constant<is_model<T>>;
template <class T>
using IsInteger = std::bool_constant<std::is_integral_v<T>>;  // booleans too: 0 or 1
template <class T>
using IsFloat = std::is_floating_point<T>;
template <class T>
using IsTimestamp = std::is_same<T, Timestamp>;
template <class T>
using IsText = std::bool_constant<is_text<T>>;

template <class Key, class LeafList>
constexpr bool all_match = []<class... Ls>(boost::mp11::mp_list<Ls...>) {
    return sizeof...(Ls) > 0 && (Key::template matches<Ls> && ...);
}(LeafList{});

template <class LeafList>
constexpr std::optional<ColumnType> first_key_of() {
    using Keys = boost::mp11::mp_list<Key<ColumnType::TEXT, IsObjectId>, Key<ColumnType::JSON, IsModel>,
                                      Key<ColumnType::INTEGER, IsInteger>, Key<ColumnType::FLOAT, IsFloat>,
                                      Key<ColumnType::TIMESTAMP, IsTimestamp>, Key<ColumnType::TEXT, IsText>>;
    std::optional<ColumnType> found;
    boost::mp11::mp_for_each<Keys>([&](auto key) {
        if (!found && all_match<decltype(key), LeafList>) found = decltype(key)::type;
    });
    return found;
}

}  // namespace detail

// The column of a field type, or absent when it maps to no column.
template <class Field>
constexpr std::optional<ColumnKind> column_kind_of() {
    using Leaves = typename detail::Leaves<Field>::type;
    constexpr bool is_nullable = boost::mp11::mp_contains<Leaves, std::nullopt_t>::value;
    constexpr auto type = detail::first_key_of<detail::WithoutAbsent<Leaves>>();
    if constexpr (!type) {
        return std::nullopt;
    } else {
        return ColumnKind{*type, is_nullable};
    }
}

template <class T>
constexpr bool has_object_id = requires {
    &T::object_id;
};

template <class T>
constexpr void check_database_model() {
    static_assert(std::is_base_of_v<DatabaseModel, T>, "a stored record derives from DatabaseModel");
    static_assert(has_object_id<T>,
                  "InvalidDatabaseModelDefinitionError: the record must define the "
                  "'object_id' attribute.");
    if constexpr (has_object_id<T>) {
        static_assert(std::is_base_of_v<ObjectID, std::remove_cvref_t<decltype(std::declval<T>().object_id)>>,
                      "InvalidDatabaseModelDefinitionError: 'object_id' must be a subclass of ObjectID.");
    }
    boost::mp11::mp_for_each<record_members<T>>([](auto member) {
        using Field = std::remove_cvref_t<decltype(std::declval<T>().*member.pointer)>;
        static_assert(column_kind_of<Field>().has_value(),
                      "UnsupportedAutomanagedTypeError: a field's type maps to no column type");
    });
}

struct Column {
    std::string name;
    ColumnType type;
    bool is_nullable;
    bool operator==(const Column&) const = default;
};

// The record's columns in field order (inherited fields first, so `created_at` leads).
template <class T>
std::vector<Column> record_columns() {
    check_database_model<T>();
    std::vector<Column> columns;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(std::declval<T>().*member.pointer)>;
        constexpr ColumnKind kind = *column_kind_of<Field>();
        columns.push_back({std::string(member.name), kind.type, kind.is_nullable});
    });
    return columns;
}

}  // namespace schema
}  // namespace drovanel
