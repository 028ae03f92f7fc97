#pragma once

// Typed JSON: object graphs written with the type of every non-primitive value under "__type", so
// that they read back as the same types. The LLM response cache stores its values in this form.
//
//   std::string text = typed_json::serialize_to_json(response);
//   auto again = typed_json::deserialize_from_json_with_type<CachedCostedLanguageModelResponse>(text);
//   std::any value = typed_json::deserialize_from_json(text);    // the type read from the markers
//
// Written forms (reversible mode): primitives as they are; std::vector as an array; tuples, pairs and
// FrozenSequence as {"value": [...], "__type": "tuple"}; std::set as {"value": [...], "__type": "frozenset"};
// maps as {"__type", "__entries": [[key, value], ...]}; Uuid as {"value": 32 hex digits, "__type"}; paths as
// {"value", "__type"}; times as {"__type", "time": seconds since the epoch, "tzaware"}; bytes
// (std::vector<std::byte>) as {"__type", "value": base64}; enumerations as their text; exceptions
// (std::exception_ptr) as a SerializedException record; FixedTraceback as {"value": its dictionary form,
// "__type"}; Url and Decimal as {"value": their text, "__type"}; an LruCache as a map (it reads back
// empty, with room for kLruCacheReadCapacity entries); data-model records as {"__type", then their record
// JSON}; plain records (declaring `static constexpr bool is_plain_record = true`) as {"__type", then each
// field typed}.
//
// Records are written and read only when registered (`register_typed_type<T>(name)`, or a static
// `typed_json_name` member): a marker naming an unregistered type is a SerializationError, never a
// guess. Every failure of an entry point is a typed_json::SerializationError with the cause's text.
//
// A record may list computed properties that the frontend mode adds to its keys:
//
//   struct Shape {
//       static constexpr bool is_plain_record = true;
//       double width = 0;
//       double height = 0;
//       typed_json::CachedValue<std::string> label_;            // not a described field
//       double area() const { return width * height; }
//       std::string make_label() const;                         // expensive: computed once
//       static constexpr auto serializable_properties =
//           std::tuple{typed_json::serializable_property("area", &Shape::area),
//                      typed_json::cached_serializable_property("label", &Shape::label_,
//                      &Shape::make_label)};
//   };

#include <algorithm>
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/ids/uuid_v7.hpp"
#include "core/models/frozen_dict.hpp"
#include "core/models/frozen_sequence.hpp"
#include "core/models/json.hpp"
#include "core/models/text_values.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/utils/lru_cache.hpp"
#include "core/utils/type_traits.hpp"

namespace drovanel::typed_json {

inline constexpr std::string_view kTypeKey = "__type";
inline constexpr std::string_view kEntriesKey = "__entries";
inline constexpr std::string_view kExceptionKey = "__exception";

// Markers of the built-in kinds.
inline constexpr std::string_view kTupleType = "tuple";
inline constexpr std::string_view kFrozenSetType = "frozenset";
inline constexpr std::string_view kDictType = "dict";
inline constexpr std::string_view kFrozenDictType = "telvo_core.frozen_dict.FrozenDict";
inline constexpr std::string_view kUuidType = "uuid.UUID";
inline constexpr std::string_view kPathType = "pathlib.PosixPath";
inline constexpr std::string_view kDateTimeType = "datetime.datetime";
inline constexpr std::string_view kBytesType = "bytes";
inline constexpr std::string_view kFixedTracebackType = "telvo_core.serialization.FixedTraceback";
inline constexpr std::string_view kSerializedExceptionType = "telvo_core.serialization.SerializedException";
inline constexpr std::string_view kUrlType = "url.URL";
inline constexpr std::string_view kDecimalType = "decimal.Decimal";
inline constexpr std::string_view kLruCacheType = "telvo_core.lru_cache.LRUCache";

// An LRU cache is read back empty, with room for this many entries, whatever was written.
inline constexpr std::size_t kLruCacheReadCapacity = 10000;

class SerializationError : public TelvoError {
  public:
    using TelvoError::TelvoError;
};

// A time without zone: read and written as the machine's local time.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
// Raw bytes.
using Bytes = std::vector<std::byte>;

struct Options {
    // Off: markers dropped, paths and uuids as plain text (one way).
    bool is_reversible = true;
    // camelCase keys for the frontend, tuples as arrays, maps as objects (one way).
    bool for_javascript = false;
    // Leave out fields a plain record lists in `dont_serialize_fields` (needs is_reversible off).
    bool exclude_dont_serialize_fields = false;
    // Write fields a plain record lists in `serialize_with_default_fields` as their default.
    bool use_defaults_for_unserializable_fields = false;
};

// ---------------------------------------------------------------------------------------------
// Registry

struct TypeEntry {
    std::string name;
    std::type_index type;
    // Reads the tree (marker included) as this type.
    std::function<std::any(const json::Json&)> load;
};

namespace detail {
void add_entry(TypeEntry entry);
const TypeEntry* entry_by_name(std::string_view name);
const TypeEntry* entry_by_type(std::type_index type);
}  // namespace detail

template <class T>
concept PlainRecord = Record<T> && requires {
    { T::is_plain_record } -> std::convertible_to<bool>;
};

template <class T>
void register_typed_type(std::string name);

template <class T>
requires requires {
    T::typed_json_name;
}
void register_typed_type() {
    register_typed_type<T>(std::string(T::typed_json_name));
}

// The registered marker of T; SerializationError when T is not registered.
template <class T>
std::string type_name() {
    if (const TypeEntry* entry = detail::entry_by_type(typeid(T))) return entry->name;
    throw SerializationError(
        fmt::format("Type {} is not registered for typed JSON", json::type_name_of<T>()));
}

// The marker's type name: the text before any "[".
std::string_view marker_name(std::string_view marker);

// ---------------------------------------------------------------------------------------------
// Computed properties

// A value computed at most once per object (from any thread). Copies start empty, and it never takes
// part in comparisons: it is derived from the object's fields.
template <class R>
class CachedValue {
  public:
    CachedValue() = default;
    CachedValue(const CachedValue& /*other*/) {}
    CachedValue& operator=(const CachedValue& /*other*/) {
        const std::lock_guard lock(mutex_);
        value_.reset();
        return *this;
    }
    bool operator==(const CachedValue& /*other*/) const { return true; }

    // The value, computed by `compute` on the first call; a failed computation is tried again.
    template <class F>
    const R& get(F&& compute) const {
        const std::lock_guard lock(mutex_);
        if (!value_) value_.emplace(std::forward<F>(compute)());
        return *value_;
    }
    bool has_value() const {
        const std::lock_guard lock(mutex_);
        return value_.has_value();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::optional<R> value_;
};

template <class T, class R>
struct SerializableProperty {
    static constexpr bool is_cached = false;
    std::string_view name;
    R (T::*compute)() const;
    R value(const T& object) const { return (object.*compute)(); }
};

template <class T, class R>
struct CachedSerializableProperty {
    static constexpr bool is_cached = true;
    std::string_view name;
    CachedValue<R> T::*cache;
    R (T::*compute)() const;
    const R& value(const T& object) const {
        return (object.*cache).get([&] { return (object.*compute)(); });
    }
};

// A read-only computed property that the frontend mode writes among the record's keys.
template <class T, class R>
constexpr SerializableProperty<T, R> serializable_property(std::string_view name, R (T::*compute)() const) {
    return {name, compute};
}

// The same, computed once per object and kept in `cache`.
template <class T, class R>
constexpr CachedSerializableProperty<T, R> cached_serializable_property(std::string_view name,
                                                                        CachedValue<R> T::*cache,
                                                                        R (T::*compute)() const) {
    return {name, cache, compute};
}

template <class T>
concept HasSerializableProperties = requires {
    T::serializable_properties;
};

// Whether T lists a serialisable property of that name.
template <class T>
bool is_serializable_property(std::string_view name) {
    if constexpr (HasSerializableProperties<T>) {
        return std::apply([&](const auto&... property) { return ((property.name == name) || ...); },
                          T::serializable_properties);
    } else {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace detail {

template <class T>
struct IsFrozenSequence : std::false_type {};
template <class T>
struct IsFrozenSequence<FrozenSequence<T>> : std::true_type {};
template <class T>
struct IsFrozenDict : std::false_type {};
template <class K, class V>
struct IsFrozenDict<FrozenDict<K, V>> : std::true_type {};
template <class T>
struct IsLruCache : std::false_type {};
template <class K, class V>
struct IsLruCache<LruCache<K, V>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::same_as<T, bool>;

// An enumeration whose stored texts are not its member names declares, next to it,
// `stored_value(E)` and `from_stored_value(std::type_identity<E>, text)`.
template <class E>
concept HasStoredValue = requires(E value, std::string_view text) {
    { stored_value(value) } -> std::convertible_to<std::string_view>;
    { from_stored_value(std::type_identity<E>{}, text) } -> std::same_as<std::optional<E>>;
};

template <class E>
std::string enum_value_text(E value) {
    if constexpr (HasStoredValue<E>) {
        return std::string(stored_value(value));
    } else {
        return std::string(enum_text(value));
    }
}

template <class E>
std::optional<E> enum_from_value_text(std::string_view text) {
    if constexpr (HasStoredValue<E>) {
        return from_stored_value(std::type_identity<E>{}, text);
    } else {
        return parse_enum<E>(text);
    }
}

json::Json marked(std::string_view type, json::Json value);  // {"value", "__type"}
json::Json marker_first(std::string_view type);              // {"__type"}
std::string uuid_hex(const Uuid& uuid);
Uuid uuid_from_text(std::string_view text);
std::string base64_encode(const Bytes& bytes);
Bytes base64_decode(std::string_view text);
double seconds_since_epoch(Timestamp time);
double local_seconds_since_epoch(LocalTime time);
Timestamp timestamp_from_seconds(double seconds);
LocalTime local_time_from_seconds(double seconds);
// Defaults mode requires reversible, exclusion requires not reversible, not both at once.
void check_options(const Options& options);

template <class T>
json::Json write(const T& value, const Options& options);

template <class T>
void write_fields(json::Json& out, const T& value, const Options& options) {
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        const std::string_view name = member.name;
        if constexpr (requires { T::dont_serialize_fields; }) {
            if (options.exclude_dont_serialize_fields) {
                for (std::string_view skipped : T::dont_serialize_fields) {
                    if (skipped == name) return;
                }
            }
        }
        using Field = std::remove_cvref_t<decltype(value.*member.pointer)>;
        if constexpr (requires { T::serialize_with_default_fields; }) {
            if (options.use_defaults_for_unserializable_fields) {
                for (std::string_view defaulted : T::serialize_with_default_fields) {
                    if (defaulted == name) {
                        out[std::string(name)] = write(T{}.*member.pointer, options);
                        return;
                    }
                }
            }
        }
        (void)sizeof(Field);
        out[std::string(name)] = write(value.*member.pointer, options);
    });
}

template <class T>
void write_properties(json::Json& out, const T& value, const Options& options) {
    if constexpr (HasSerializableProperties<T>) {
        std::apply(
            [&](const auto&... property) {
                ((out[std::string(property.name)] = write(property.value(value), options)), ...);
            },
            T::serializable_properties);
    }
}

template <class T>
json::Json write(const T& value, const Options& options) {
    if constexpr (std::same_as<T, bool> || Integer<T> || std::is_floating_point_v<T> ||
                  std::same_as<T, std::string> || std::same_as<T, std::nullptr_t>) {
        return json::Json(value);
    } else if constexpr (std::same_as<T, json::Json>) {
        return value;
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        return value ? write(*value, options) : json::Json(nullptr);
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([&](const auto& member) { return write(member, options); }, value);
    } else if constexpr (std::same_as<T, Uuid>) {
        return marked(kUuidType, uuid_hex(value));
    } else if constexpr (std::same_as<T, std::filesystem::path>) {
        return marked(kPathType, value.string());
    } else if constexpr (std::same_as<T, Url>) {
        return marked(kUrlType, value.text());
    } else if constexpr (std::same_as<T, Decimal>) {
        return marked(kDecimalType, value.text());
    } else if constexpr (std::same_as<T, Timestamp> || std::same_as<T, LocalTime>) {
        json::Json out = marker_first(kDateTimeType);
        if constexpr (std::same_as<T, Timestamp>) {
            out["time"] = seconds_since_epoch(value);
            out["tzaware"] = true;
        } else {
            out["time"] = local_seconds_since_epoch(value);
            out["tzaware"] = false;
        }
        return out;
    } else if constexpr (std::same_as<T, Bytes>) {
        json::Json out = marker_first(kBytesType);
        out["value"] = base64_encode(value);
        return out;
    } else if constexpr (DescribedEnum<T>) {
        return enum_value_text(value);
    } else if constexpr (std::same_as<T, std::exception_ptr>) {
        if (!value) return nullptr;
        return write(SerializedException::build(value), options);
    } else if constexpr (std::same_as<T, FixedTraceback>) {
        return marked(kFixedTracebackType, value.as_dict());
    } else if constexpr (std::same_as<T, SerializedException>) {
        json::Json out = marker_first(kSerializedExceptionType);
        const json::Json fields = model_dump(value);
        for (const auto& [key, item] : fields.items()) out[key] = item;
        return out;
    } else if constexpr (IsTuple<T>::value) {
        json::Json items = json::Json::array();
        std::apply([&](const auto&... item) { (items.push_back(write(item, options)), ...); }, value);
        return marked(kTupleType, std::move(items));
    } else if constexpr (IsFrozenSequence<T>::value) {
        json::Json items = json::Json::array();
        for (const auto& item : value) items.push_back(write(item, options));
        return marked(kTupleType, std::move(items));
    } else if constexpr (IsSet<T>::value) {
        json::Json items = json::Json::array();
        for (const auto& item : value) items.push_back(write(item, options));
        return marked(kFrozenSetType, std::move(items));
    } else if constexpr (IsMap<T>::value || IsFrozenDict<T>::value || IsLruCache<T>::value) {
        json::Json out = marker_first(IsLruCache<T>::value     ? kLruCacheType
                                      : IsFrozenDict<T>::value ? kFrozenDictType
                                                               : kDictType);
        json::Json entries = json::Json::array();
        for (const auto& [key, item] : value)
            entries.push_back(json::Json::array({write(key, options), write(item, options)}));
        out[std::string(kEntriesKey)] = std::move(entries);
        return out;
    } else if constexpr (IsVector<T>::value) {
        json::Json items = json::Json::array();
        for (const auto& item : value) items.push_back(write(item, options));
        return items;
    } else if constexpr (PlainRecord<T>) {
        json::Json out = marker_first(type_name<T>());
        write_fields(out, value, options);
        if (options.for_javascript) write_properties(out, value, options);
        return out;
    } else if constexpr (Record<T>) {
        json::Json out = marker_first(type_name<T>());
        const json::Json fields = model_dump(value, {.is_camel_case = options.for_javascript});
        for (const auto& [key, item] : fields.items()) out[key] = item;
        if (options.for_javascript) write_properties(out, value, options);
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no typed JSON form for this type");
    }
}

// The one-way modes applied to a written tree.
json::Json finish(json::Json tree, const Options& options);

}  // namespace detail

template <class T>
json::Json serialize_to_dict(const T& value, const Options& options = {}) {
    try {
        detail::check_options(options);
        return detail::finish(detail::write(value, options), options);
    } catch (const SerializationError&) {
        throw;
    } catch (const std::exception& error) {
        throw SerializationError(error.what(), std::current_exception());
    }
}

struct JsonTextOptions {
    std::optional<int> indent;
    bool sort_keys = false;
};

std::string to_json_text(const json::Json& tree, const JsonTextOptions& text);

template <class T>
std::string serialize_to_json(const T& value, const Options& options = {}, const JsonTextOptions& text = {}) {
    return to_json_text(serialize_to_dict(value, options), text);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace detail {

[[noreturn]] void fail(std::string message);
// The object's marker, when it has one; an unregistered one fails.
std::optional<std::string> marker_of(const json::Json& json);
const json::Json& member(const json::Json& json, std::string_view key);
// An unregistered marker is refused: no type is ever looked up by a name it was not registered under.
void check_registered(std::string_view marker);
void expect_marker(const json::Json& json, std::string_view expected, std::string_view expected_type);

template <class T>
T read(const json::Json& json);

template <class T>
void read_fields(T& out, const json::Json& json) {
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(out.*member.pointer)>;
        const std::string name(member.name);
        auto found = json.find(name);
        if (found == json.end()) {
            if constexpr (IsOptional<Field>::value) return;
            fail(fmt::format("Missing field {} of {}", name, type_name<T>()));
        }
        out.*member.pointer = read<Field>(*found);
    });
}

template <class... Ts>
std::variant<Ts...> read_variant(const json::Json& json) {
    std::optional<std::variant<Ts...>> result;
    const std::optional<std::string> marker = marker_of(json);
    auto attempt = [&]<class Alternative>(std::type_identity<Alternative>) {
        if (result) return;
        if (marker) {
            // A marked value goes to the alternative registered under its marker.
            if constexpr (Record<Alternative>) {
                const TypeEntry* entry = entry_by_type(typeid(Alternative));
                if (entry == nullptr || entry->name != *marker) return;
            }
        }
        try {
            result.emplace(read<Alternative>(json));
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): try the next alternative
        }
    };
    (attempt(std::type_identity<Ts>{}), ...);
    if (!result) fail(fmt::format("Value matches no member of the union: {}", json.dump()));
    return std::move(*result);
}

template <class T>
T read(const json::Json& json) {
    if constexpr (std::same_as<T, bool>) {
        if (!json.is_boolean()) fail("Expected a boolean, got " + json.dump());
        return json.get<bool>();
    } else if constexpr (Integer<T>) {
        if (!json.is_number_integer()) fail("Expected an integer, got " + json.dump());
        return json.get<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!json.is_number()) fail("Expected a number, got " + json.dump());
        return json.get<T>();
    } else if constexpr (std::same_as<T, std::string>) {
        if (!json.is_string()) fail("Expected a string, got " + json.dump());
        return json.get<std::string>();
    } else if constexpr (std::same_as<T, std::nullptr_t>) {
        if (!json.is_null()) fail("Expected null, got " + json.dump());
        return nullptr;
    } else if constexpr (std::same_as<T, json::Json>) {
        return json;
    } else if constexpr (IsOptional<T>::value) {
        if (json.is_null()) return std::nullopt;
        return read<typename T::value_type>(json);
    } else if constexpr (IsSharedPtr<T>::value) {
        using Pointee = std::remove_const_t<typename T::element_type>;
        if (json.is_null()) return nullptr;
        return std::make_shared<Pointee>(read<Pointee>(json));
    } else if constexpr (IsVariant<T>::value) {
        return [&]<class... Ts>(std::type_identity<std::variant<Ts...>>) {
            return read_variant<Ts...>(json);
        }(std::type_identity<T>{});
    } else if constexpr (std::same_as<T, Uuid>) {
        if (json.is_string()) return uuid_from_text(json.get<std::string>());
        expect_marker(json, kUuidType, "UUID");
        return uuid_from_text(member(json, "value").get<std::string>());
    } else if constexpr (std::same_as<T, std::filesystem::path>) {
        if (json.is_string()) return std::filesystem::path(json.get<std::string>());
        expect_marker(json, kPathType, "path");
        return std::filesystem::path(member(json, "value").get<std::string>());
    } else if constexpr (std::same_as<T, Url> || std::same_as<T, Decimal>) {
        constexpr bool is_url = std::same_as<T, Url>;
        expect_marker(json, is_url ? kUrlType : kDecimalType, is_url ? "URL" : "Decimal");
        const json::Json& text = member(json, "value");
        if (!text.is_string()) fail("Expected a string, got " + text.dump());
        try {
            return T::parse(text.get_ref<const std::string&>());
        } catch (const ValueError& error) {
            fail(error.what());
        }
    } else if constexpr (IsLruCache<T>::value) {
        // Whatever was written, an LRU cache starts again empty.
        expect_marker(json, kLruCacheType, "LRUCache");
        return T(kLruCacheReadCapacity);
    } else if constexpr (std::same_as<T, Timestamp> || std::same_as<T, LocalTime>) {
        expect_marker(json, kDateTimeType, "datetime");
        const double seconds = member(json, "time").get<double>();
        const bool is_aware = member(json, "tzaware").get<bool>();
        if constexpr (std::same_as<T, Timestamp>) {
            if (!is_aware) fail("Expected a time with zone, got one without");
            return timestamp_from_seconds(seconds);
        } else {
            if (is_aware) fail("Expected a time without zone, got one with");
            return local_time_from_seconds(seconds);
        }
    } else if constexpr (std::same_as<T, Bytes>) {
        expect_marker(json, kBytesType, "bytes");
        return base64_decode(member(json, "value").get<std::string>());
    } else if constexpr (DescribedEnum<T>) {
        if (json.is_string()) {
            if (auto parsed = enum_from_value_text<T>(json.get<std::string>())) return *parsed;
            fail("No member of the enumeration has the value " + json.dump());
        }
        if (json.is_object()) return read<T>(member(json, "value"));
        fail("Expected an enumeration value, got " + json.dump());
    } else if constexpr (std::same_as<T, FixedTraceback>) {
        expect_marker(json, kFixedTracebackType, "FixedTraceback");
        return FixedTraceback::from_dict(member(json, "value"));
    } else if constexpr (std::same_as<T, SerializedException>) {
        expect_marker(json, kSerializedExceptionType, "SerializedException");
        json::Json fields = json;
        fields.erase(std::string(kTypeKey));
        return model_load<SerializedException>(fields);
    } else if constexpr (IsTuple<T>::value) {
        expect_marker(json, kTupleType, "tuple");
        const json::Json& items = member(json, "value");
        if (!items.is_array() || items.size() != std::tuple_size_v<T>) {
            fail(fmt::format("Expected a tuple of {} items, got {}", std::tuple_size_v<T>, items.dump()));
        }
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return T{read<std::tuple_element_t<I, T>>(items[I])...};
        }
        (std::make_index_sequence<std::tuple_size_v<T>>{});
    } else if constexpr (IsFrozenSequence<T>::value) {
        expect_marker(json, kTupleType, "tuple");
        std::vector<typename T::value_type> items;
        const json::Json& values = member(json, "value");
        if (!values.is_array()) fail("Expected a tuple, got " + values.dump());
        for (const auto& item : values) items.push_back(read<typename T::value_type>(item));
        return T(std::move(items));
    } else if constexpr (IsSet<T>::value) {
        expect_marker(json, kFrozenSetType, "frozenset");
        T out;
        for (const auto& item : member(json, "value")) out.insert(read<typename T::key_type>(item));
        return out;
    } else if constexpr (IsMap<T>::value || IsFrozenDict<T>::value) {
        const std::optional<std::string> marker = marker_of(json);
        if (!json.is_object()) fail("Expected a mapping, got " + json.dump());
        std::vector<std::pair<typename T::key_type, typename T::mapped_type>> entries;
        if (auto found = json.find(std::string(kEntriesKey)); found != json.end()) {
            for (const auto& pair : *found) {
                if (!pair.is_array() || pair.size() != 2)
                    fail("Expected a [key, value] pair, got " + pair.dump());
                entries.emplace_back(read<typename T::key_type>(pair[0]),
                                     read<typename T::mapped_type>(pair[1]));
            }
        } else {
            for (const auto& item : json.items()) {
                if (item.key() == kTypeKey) continue;
                entries.emplace_back(read<typename T::key_type>(json::Json(item.key())),
                                     read<typename T::mapped_type>(item.value()));
            }
        }
        if (marker && *marker != kDictType && *marker != kFrozenDictType) {
            fail(fmt::format("Tried to deserialize into a mapping, but got object of type {}", *marker));
        }
        if constexpr (IsFrozenDict<T>::value) {
            return T(std::move(entries));
        } else {
            T out;
            for (auto& [key, item] : entries) out.insert_or_assign(std::move(key), std::move(item));
            return out;
        }
    } else if constexpr (IsVector<T>::value) {
        if (!json.is_array()) fail("Expected a list, got " + json.dump());
        T out;
        for (const auto& item : json) out.push_back(read<typename T::value_type>(item));
        return out;
    } else if constexpr (Record<T>) {
        const std::string expected = type_name<T>();
        expect_marker(json, expected, expected);
        if constexpr (PlainRecord<T>) {
            T out{};
            read_fields(out, json);
            revalidate(out);
            return out;
        } else {
            json::Json fields = json;
            fields.erase(std::string(kTypeKey));
            return model_load<T>(fields);
        }
    } else {
        static_assert(sizeof(T) == 0, "no typed JSON form for this type");
    }
}

}  // namespace detail

template <class T>
void register_typed_type(std::string name) {
    detail::add_entry(TypeEntry{std::move(name), std::type_index(typeid(T)),
                                [](const json::Json& json) -> std::any { return detail::read<T>(json); }});
}

// The fields of a plain record that one-way output leaves out (`dont_serialize_fields`).
template <class T>
std::vector<std::string> get_dont_serialize_member_names_of_type() {
    std::vector<std::string> names;
    if constexpr (requires { T::dont_serialize_fields; }) {
        for (std::string_view name : T::dont_serialize_fields) names.emplace_back(name);
    }
    return names;
}

template <class T>
bool is_dont_serialize_member(std::string_view name) {
    const auto names = get_dont_serialize_member_names_of_type<T>();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Field name to the default written in the defaults mode: for a data-model record every field with
// its default, for a plain record the fields it lists in `serialize_with_default_fields`.
template <Record T>
json::Json get_serialize_with_default_member_names_of_type() {
    json::Json out = json::Json::object();
    const T defaults{};
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        const std::string name(member.name);
        if constexpr (PlainRecord<T>) {
            if constexpr (requires { T::serialize_with_default_fields; }) {
                for (std::string_view listed : T::serialize_with_default_fields) {
                    if (listed == name) out[name] = detail::write(defaults.*member.pointer, Options{});
                }
            }
        } else {
            out[name] = model_dump(defaults.*member.pointer);
        }
    });
    return out;
}

// The serialisable properties of the object's type with their values (written in the frontend mode),
// by name.
template <class T>
json::Json get_serializable_properties(const T& object) {
    json::Json out = json::Json::object();
    detail::write_properties(out, object, Options{.is_reversible = false, .for_javascript = true});
    return detail::finish(std::move(out), Options{.is_reversible = false, .for_javascript = true});
}

// Reads the tree as T; the markers must name T (or, inside, the declared types).
template <class T>
T deserialize_from_dict_with_type(const json::Json& data) {
    try {
        return detail::read<T>(data);
    } catch (const SerializationError&) {
        throw;
    } catch (const std::exception& error) {
        throw SerializationError(error.what(), std::current_exception());
    }
}

template <class T>
T deserialize_from_json_with_type(std::string_view data) {
    json::Json tree;
    try {
        tree = json::parse_text(data, "typed JSON");
    } catch (const std::exception& error) {
        throw SerializationError(error.what(), std::current_exception());
    }
    return deserialize_from_dict_with_type<T>(tree);
}

// Reads a tree by its markers alone: a registered type's object becomes that type; primitives become
// bool, std::int64_t, double, std::string or nullptr; lists std::vector<std::any>; tuples and sets
// std::vector<std::any>; maps std::vector<std::pair<std::any, std::any>>; an LRU cache an empty
// LruCache<std::string, std::any>; paths, times, uuids, URLs, decimals and bytes their own types.
std::any deserialize_from_dict(const json::Json& data);
std::any deserialize_from_json(std::string_view data);

}  // namespace drovanel::typed_json
