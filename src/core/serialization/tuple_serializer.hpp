#pragma once

// A reversible JSON form for immutable plain records, with type markers under "__type".
//
//   json::Json data = kSerializer.serialize_to_dict(record);
//   auto again = kDeserializer.deserialize_from_dict_with_type<Record>(data);
//
// Written: numbers, texts, booleans and null as they are; records as an object of their fields plus
// "__type" (the C++ name, "::" written as "."); enumerations as {"value": name, "__type"}; maps as
// objects (keys that are not texts in their JSON text); tuples, pairs and arrays as arrays; byte strings
// (std::vector<std::byte>) as arrays of byte values; sets as {"value": [...], "__type": "frozenset"};
// paths as {"value": text, "__type": "pathlib.Path"}; times as {"time": seconds since the epoch,
// "tzaware": true, "__type": "datetime.datetime"}; stacks as {"value": dictionary, "__type"}.
// A std::vector (a list, which could change under the reader) is refused unless the serialiser allows
// it, and then written as an array. Every failure is a SerializationError.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/utils/type_traits.hpp"

namespace drovanel {

inline constexpr std::string_view kTypeKey = "__type";

class SerializationError : public Error {
  public:
    using Error::Error;
};

namespace tuple_serializer_detail {

template <class T>
std::string qualified_type_name() {
    std::string name = demangled_name(typeid(T));
    for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) {
        name.replace(at, 2, ".");
    }
    return name;
}

template <class T>
std::string diagnostic(const T& value) {
    if constexpr (IsVector<T>::value) {
        std::string text = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) text += ", ";
            text += diagnostic(value[i]);
        }
        return text + "]";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return fmt::format("'{}'", std::string_view(value));
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        return fmt::format("<{}>", qualified_type_name<T>());
    }
}

}  // namespace tuple_serializer_detail

class FrozenSerializer {
  public:
    explicit FrozenSerializer(bool allow_unsafe_list_serialization = false)
        : allow_unsafe_list_serialization_(allow_unsafe_list_serialization) {}

    template <class T>
    json::Json serialize_to_dict(const T& value) const {
        try {
            return write(value);
        } catch (const SerializationError&) {
            throw;
        } catch (const std::exception& e) {
            throw SerializationError(e.what(), std::current_exception());
        }
    }

    // `indent` absent: one compact line.
    template <class T>
    std::string serialize_to_json(const T& value, std::optional<int> indent = std::nullopt,
                                  bool sort_keys = false) const {
        const auto dict = serialize_to_dict(value);
        if (sort_keys) {
            const nlohmann::json sorted = nlohmann::json::parse(dict.dump());  // std::map keys: sorted
            return indent ? sorted.dump(*indent) : sorted.dump();
        }
        return indent ? dict.dump(*indent) : dict.dump();
    }

  private:
    template <class T>
    json::Json write(const T& value) const {
        namespace detail = tuple_serializer_detail;
        using json::Json;
        if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
            return Json(value);
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return Json(nullptr);
        } else if constexpr (IsOptional<T>::value) {
            return value ? write(*value) : Json(nullptr);
        } else if constexpr (DescribedEnum<T>) {
            return Json{{"value", std::string(enum_text(value))},
                        {kTypeKey, detail::qualified_type_name<T>()}};
        } else if constexpr (std::is_same_v<T, Timestamp>) {
            const double seconds = std::chrono::duration<double>(value.time_since_epoch()).count();
            return Json{{"time", seconds}, {"tzaware", true}, {kTypeKey, "datetime.datetime"}};
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            return Json{{"value", value.string()}, {kTypeKey, "pathlib.Path"}};
        } else if constexpr (std::is_same_v<T, FixedTraceback>) {
            return Json{{"value", value.as_dict()}, {kTypeKey, detail::qualified_type_name<T>()}};
        } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
            Json out = Json::array();
            for (const auto byte : value) out.push_back(static_cast<int>(byte));
            return out;
        } else if constexpr (Record<T>) {
            Json out = Json::object();
            boost::mp11::mp_for_each<record_members<T>>(
                [&](auto member) { out[member.name] = write(value.*member.pointer); });
            out[std::string(kTypeKey)] = detail::qualified_type_name<T>();
            return out;
        } else if constexpr (IsMap<T>::value) {
            Json out = Json::object();
            for (const auto& [key, item] : value) {
                const Json key_json = write(key);
                out[key_json.is_string() ? key_json.template get<std::string>() : key_json.dump()] =
                    write(item);
            }
            return out;
        } else if constexpr (IsSet<T>::value) {
            Json items = Json::array();
            for (const auto& item : value) items.push_back(write(item));
            return Json{{"value", std::move(items)}, {kTypeKey, "frozenset"}};
        } else if constexpr (IsTuple<T>::value) {
            Json out = Json::array();
            std::apply([&](const auto&... items) { (out.push_back(write(items)), ...); }, value);
            return out;
        } else if constexpr (IsStdArray<T>::value) {
            Json out = Json::array();
            for (const auto& item : value) out.push_back(write(item));
            return out;
        } else if constexpr (IsVector<T>::value) {
            if (!allow_unsafe_list_serialization_) {
                throw SerializationError(fmt::format(
                    "Lists are not allowed for serialization. Use tuples instead. Current iterable: {}",
                    detail::diagnostic(value)));
            }
            log::info("Converting list to tuple for serialization: {}", detail::diagnostic(value));
            Json out = Json::array();
            for (const auto& item : value) out.push_back(write(item));
            return out;
        } else {
            static_assert(sizeof(T) == 0, "no tuple-serialiser form for this type");
        }
    }

    bool allow_unsafe_list_serialization_;
};

class TupleDeserializer {
  public:
    // The value as T; SerializationError when the data does not describe one, naming the cause.
    template <class T>
    T deserialize_from_dict_with_type(const json::Json& data) const {
        try {
            return read<T>(data);
        } catch (const SerializationError&) {
            throw;
        } catch (const std::exception& e) {
            throw SerializationError(e.what(), std::current_exception());
        }
    }

    template <class T>
    T deserialize_from_json_with_type(std::string_view text) const {
        json::Json data;
        try {
            data = json::Json::parse(text);
        } catch (const std::exception& e) {
            throw SerializationError(e.what(), std::current_exception());
        }
        return deserialize_from_dict_with_type<T>(data);
    }

  private:
    template <class T>
    static void expect_type(const json::Json& data, std::string_view type_name) {
        const auto* marker = data.is_object() ? json::detail::find_member(data, kTypeKey) : nullptr;
        if (marker == nullptr || !marker->is_string() || marker->get_ref<const std::string&>() != type_name) {
            throw SerializationError(
                fmt::format("Expected an object of type {}, but got {}", type_name, data.dump()));
        }
    }

    static const json::Json& member(const json::Json& data, std::string_view key) {
        const auto* found = data.is_object() ? json::detail::find_member(data, key) : nullptr;
        if (found == nullptr) throw SerializationError(fmt::format("Missing \"{}\" in {}", key, data.dump()));
        return *found;
    }

    template <class T>
    T read(const json::Json& data) const {
        namespace detail = tuple_serializer_detail;
        using json::Json;
        if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
            return model_load<T>(data);
        } else if constexpr (IsOptional<T>::value) {
            if (data.is_null()) return std::nullopt;
            return read<typename T::value_type>(data);
        } else if constexpr (DescribedEnum<T>) {
            expect_type<T>(data, detail::qualified_type_name<T>());
            const auto& name = member(data, "value").template get_ref<const std::string&>();
            if (auto exact = parse_enum<T>(name)) return *exact;
            for (const auto candidate : enum_texts<T>()) {
                if (candidate.size() == name.size() &&
                    std::equal(candidate.begin(), candidate.end(), name.begin(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                    return *parse_enum<T>(candidate);
                }
            }
            throw SerializationError(
                fmt::format("{} is not a member of {}", name, detail::qualified_type_name<T>()));
        } else if constexpr (std::is_same_v<T, Timestamp>) {
            expect_type<T>(data, "datetime.datetime");
            const double seconds = member(data, "time").template get<double>();
            return Timestamp(
                std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            expect_type<T>(data, "pathlib.Path");
            return std::filesystem::path(member(data, "value").template get<std::string>());
        } else if constexpr (std::is_same_v<T, FixedTraceback>) {
            expect_type<T>(data, detail::qualified_type_name<T>());
            return FixedTraceback::from_dict(member(data, "value"));
        } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
            T out;
            for (const auto& item : data) out.push_back(static_cast<std::byte>(item.template get<int>()));
            return out;
        } else if constexpr (Record<T>) {
            expect_type<T>(data, detail::qualified_type_name<T>());
            T out{};
            boost::mp11::mp_for_each<record_members<T>>([&](auto member_descriptor) {
                using Field = std::remove_cvref_t<decltype(out.*member_descriptor.pointer)>;
                out.*member_descriptor.pointer = read<Field>(member(data, member_descriptor.name));
            });
            revalidate(out);
            return out;
        } else if constexpr (IsMap<T>::value) {
            T out;
            for (const auto& [key, item] : data.items()) {
                using Key = typename T::key_type;
                Key loaded_key;
                if constexpr (std::is_same_v<Key, std::string>) {
                    loaded_key = key;
                } else {
                    loaded_key = read<Key>(Json::parse(key));
                }
                out.emplace(std::move(loaded_key), read<typename T::mapped_type>(item));
            }
            return out;
        } else if constexpr (IsSet<T>::value) {
            expect_type<T>(data, "frozenset");
            T out;
            for (const auto& item : member(data, "value")) out.insert(read<typename T::key_type>(item));
            return out;
        } else if constexpr (IsTuple<T>::value || IsStdArray<T>::value) {
            if (!data.is_array() || data.size() != std::tuple_size_v<T>) {
                throw SerializationError(
                    fmt::format("Expected an array of {} items, got {}", std::tuple_size_v<T>, data.dump()));
            }
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return T{read<std::tuple_element_t<I, T>>(data[I])...};
            }
            (std::make_index_sequence<std::tuple_size_v<T>>{});
        } else if constexpr (IsVector<T>::value) {
            if (!data.is_array())
                throw SerializationError(fmt::format("Expected an array, got {}", data.dump()));
            T out;
            for (const auto& item : data) out.push_back(read<typename T::value_type>(item));
            return out;
        } else {
            static_assert(sizeof(T) == 0, "no tuple-serialiser form for this type");
        }
    }
};

inline const FrozenSerializer kSerializer{};
inline const TupleDeserializer kDeserializer{};

}  // namespace drovanel
