#pragma once

// One codec for every record (see model.hpp) and the value types inside them.
//
//   model_dump(task)                         -> JSON object, snake_case keys
//   model_dump(task, {.is_camel_case = true}) -> camelCase keys (HTTP, websocket)
//   model_dump_json(task)                    -> compact one-line text, invalid UTF-8 replaced,
//                                               written straight from the record (no JSON tree)
//   model_append_json(text, task)            -> the same text appended to `text`
//   model_load<Task>(json), model_load_json<Task>(text)
//
// Loading validates: a failure throws ValidationError naming every failing field path and no
// record is built. Serialisable records read either key spelling (snake_case wins) and drop
// unknown keys; frozen and mutable ones accept field names only and refuse unknown keys.
// Keys of free-form maps are kept as they are. Leaf types plug in through json::Traits
// (json_fwd.hpp). A module whose records are loaded in many files declares their codec once
// with DROVANEL_DECLARE_JSON(T) in the header (which needs only json_fwd.hpp) and
// DROVANEL_DEFINE_JSON(T) in one .cpp.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <fmt/format.h>

#include "core/models/enum.hpp"
#include "core/models/ids_json.hpp"
#include "core/models/json_traits.hpp"
#include "core/models/model.hpp"
#include "core/models/time.hpp"
#include "core/utils/type_traits.hpp"

namespace drovanel {
namespace json {

// Deeper input is refused before any step that recurses over it (copying, dumping).
inline constexpr std::size_t kMaxNestingDepth = 512;

// Compact JSON text, byte for byte what nlohmann's dump (invalid UTF-8 replaced) gives for the
// same value.
class TextWriter {
  public:
    TextWriter() = default;
    // Writes on after what `out` holds.
    explicit TextWriter(std::string out) : out_(std::move(out)) {}

    void raw(std::string_view text) { out_.append(text); }
    void raw(char c) { out_.push_back(c); }
    void null() { out_.append("null"); }
    void boolean(bool value) { out_.append(value ? "true" : "false"); }
    void integer(std::int64_t value);
    void integer(std::uint64_t value);
    void number(double value);
    void string(std::string_view text);
    void json(const Json& value);

    std::string take() && { return std::move(out_); }

  private:
    void nlohmann_dump(const Json& value);

    std::string out_;
};

namespace detail {

template <class T>
concept HasWrite = requires(TextWriter& out, const T& value, const DumpOptions& options) {
    Traits<T>::write(out, value, options);
};

template <class T>
concept HasTraits = requires(const T& value, const DumpOptions& options, const Json& json,
                             LoadContext& context) {
    { Traits<T>::dump(value, options) } -> std::same_as<Json>;
    { Traits<T>::load(json, context) } -> std::same_as<T>;
};

// Types without a meaningful default (outside ids) make every field of theirs required.
template <class T>
constexpr bool is_always_required = [] {
    if constexpr (requires { Traits<T>::is_always_required; }) {
        return Traits<T>::is_always_required;
    } else {
        return false;
    }
}();

template <class T>
concept Text = std::same_as<T, std::string>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::same_as<T, bool>;

template <class T>
concept Mapping = requires {
    typename T::key_type;
    typename T::mapped_type;
}
&&!std::same_as<T, Json>;

template <class T>
concept SetLike = requires(T& set, typename T::key_type key) {
    typename T::key_type;
    set.insert(key);
}
&&!Mapping<T>;

template <class T>
concept Sequence = requires(T& sequence, typename T::value_type item) {
    typename T::value_type;
    sequence.push_back(item);
}
&&!Text<T> && !std::same_as<T, Json>;

void append_member(Json& object, std::string_view key, Json value);
const Json* find_member(const Json& object, std::string_view key);
std::string quoted_list(const std::vector<std::string_view>& names);

// The union tag of an input object under `key`: the snake_case key wins over its camelCase form
// ("object_type" over "objectType").
std::string_view tag_of(const Json& json, LoadContext& context, std::string_view key = "object_type");

// The key and value by which a union tells T apart: its discriminator, else its object_type.
template <class T>
constexpr Discriminator union_tag_of() {
    if constexpr (DiscriminatedRecord<T>) {
        return T::discriminator;
    } else {
        return {"object_type", T::object_type};
    }
}

template <Record T>
Json dump_record(const T& value, const DumpOptions& options) {
    const FieldNames& names = field_names<T>();
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(names.snake.size() + 1);
    if constexpr (TaggedRecord<T>) {
        append_member(out, options.is_camel_case ? "objectType" : "object_type", std::string(T::object_type));
    }
    if constexpr (DiscriminatedRecord<T>) {
        constexpr Discriminator tag = T::discriminator;
        append_member(out, options.is_camel_case ? to_camel_case(tag.key) : std::string(tag.key),
                      std::string(tag.value));
    }
    std::size_t index = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        std::string_view key =
            options.is_camel_case ? std::string_view(names.camel[index]) : names.snake[index];
        append_member(out, key, dump_value(value.*member.pointer, options));
        ++index;
    });
    return out;
}

// `"name":` for every field, in both spellings, with the separator before all but the first.
struct RecordKeys {
    std::vector<std::string> snake;
    std::vector<std::string> camel;
    // The discriminator's key, when the record has one.
    std::string discriminator_snake;
    std::string discriminator_camel;
};

template <Record T>
const RecordKeys& record_keys() {
    static const RecordKeys keys = [] {
        const FieldNames& names = field_names<T>();
        RecordKeys result;
        if constexpr (DiscriminatedRecord<T>) {
            const char* separator = TaggedRecord<T> ? "," : "";
            result.discriminator_snake = fmt::format("{}\"{}\":", separator, T::discriminator.key);
            result.discriminator_camel =
                fmt::format("{}\"{}\":", separator, to_camel_case(T::discriminator.key));
        }
        const bool has_tag = TaggedRecord<T> || DiscriminatedRecord<T>;
        for (std::size_t i = 0; i < names.snake.size(); ++i) {
            const char* separator = i > 0 || has_tag ? "," : "";
            result.snake.push_back(fmt::format("{}\"{}\":", separator, names.snake[i]));
            result.camel.push_back(fmt::format("{}\"{}\":", separator, names.camel[i]));
        }
        return result;
    }();
    return keys;
}

template <Record T>
void write_record(TextWriter& out, const T& value, const DumpOptions& options) {
    const RecordKeys& keys = record_keys<T>();
    const auto& prefixes = options.is_camel_case ? keys.camel : keys.snake;
    out.raw('{');
    if constexpr (TaggedRecord<T>) {
        out.raw(options.is_camel_case ? "\"objectType\":" : "\"object_type\":");
        out.string(T::object_type);
    }
    if constexpr (DiscriminatedRecord<T>) {
        out.raw(options.is_camel_case ? keys.discriminator_camel : keys.discriminator_snake);
        out.string(T::discriminator.value);
    }
    std::size_t index = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        out.raw(prefixes[index]);
        write_value(out, value.*member.pointer, options);
        ++index;
    });
    out.raw('}');
}

// A T made to be filled field by field: the ids in it are placeholders (ObjectID::PlaceholderScope),
// so its loader must set every field, a missing one from a default T (`made_default`).
template <class T>
T made_to_fill() {
    const ObjectID::PlaceholderScope placeholders;
    return T{};
}

// The field a default T has, for a field the input leaves out; the default T is made once per
// record, and only when a field is missing.
template <class T, class Member>
auto made_default(std::optional<T>& defaults, Member member) {
    if (!defaults) defaults.emplace();
    return std::move(*defaults.*member.pointer);
}

template <Record T>
T load_record(const Json& json, LoadContext& context) {
    context.expect(json.is_object(), "an object", json);
    constexpr ModelKind kind = model_kind_of<T>();
    constexpr bool is_serializable = kind == ModelKind::SERIALIZABLE;
    const FieldNames& names = field_names<T>();
    std::vector<ValidationIssue> issues;
    auto note = [&](std::string_view key, std::string message) {
        LoadContext::Step step(context, key);
        issues.push_back({context.location(), std::move(message)});
    };

    if constexpr (TaggedRecord<T>) {
        const Json* tag = find_member(json, "object_type");
        if (tag == nullptr && is_serializable) tag = find_member(json, "objectType");
        if (tag != nullptr && (!tag->is_string() || tag->get_ref<const std::string&>() != T::object_type)) {
            note("object_type", fmt::format("Input should be '{}'", T::object_type));
        }
    }
    if constexpr (DiscriminatedRecord<T>) {
        constexpr Discriminator expected = T::discriminator;
        const Json* tag = find_member(json, expected.key);
        if (tag == nullptr && is_serializable) tag = find_member(json, to_camel_case(expected.key));
        if (tag != nullptr && (!tag->is_string() || tag->get_ref<const std::string&>() != expected.value)) {
            note(expected.key, fmt::format("Input should be '{}'", expected.value));
        }
    }
    if constexpr (!is_serializable) {
        for (const auto& [key, _] : json.items()) {
            bool is_known = TaggedRecord<T> && key == "object_type";
            if constexpr (DiscriminatedRecord<T>) is_known |= key == T::discriminator.key;
            for (std::string_view name : names.snake) is_known |= key == name;
            if (!is_known) note(key, "Extra inputs are not permitted");
        }
    }

    T result = made_to_fill<T>();
    std::optional<T> defaults;
    std::size_t index = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        std::string_view name = names.snake[index];
        const Json* field = find_member(json, name);
        if (field == nullptr && is_serializable) field = find_member(json, names.camel[index]);
        using Field = std::remove_cvref_t<decltype(result.*member.pointer)>;
        if (field == nullptr) {
            if (names.is_required[index] || is_always_required<Field>) {
                note(name, "Field required");
            } else {
                result.*member.pointer = made_default(defaults, member);
            }
        } else {
            LoadContext::Step step(context, name);
            try {
                result.*member.pointer = load_value<Field>(*field, context);
            } catch (const ValidationError& error) {
                issues.insert(issues.end(), error.issues().begin(), error.issues().end());
            }
        }
        ++index;
    });
    if (!issues.empty()) throw ValidationError(std::string(context.type_name()), std::move(issues));
    if constexpr (SelfValidating<T>) {
        try {
            result.validate();
        } catch (const ValidationError& error) {
            // The record's own check names locations inside the record; put them under ours.
            std::string base = context.location();
            std::vector<ValidationIssue> located;
            for (const auto& issue : error.issues()) {
                std::string location = base.empty() || issue.location.empty() ? base + issue.location
                                                                              : base + "." + issue.location;
                located.push_back({std::move(location), issue.message});
            }
            throw ValidationError(std::string(context.type_name()), std::move(located));
        }
    }
    return result;
}

// Members are told apart by one key: object_type, or the discriminator key they all declare.
template <class... Ts>
std::variant<Ts...> load_tagged_variant(const Json& json, LoadContext& context) {
    constexpr std::string_view key = union_tag_of<boost::mp11::mp_first<boost::mp11::mp_list<Ts...>>>().key;
    static_assert(((union_tag_of<Ts>().key == key) && ...), "the members of a union share one tag key");
    context.expect(json.is_object(), "an object", json);
    std::string_view tag = tag_of(json, context, key);
    std::optional<std::variant<Ts...>> result;
    ((!result && tag == union_tag_of<Ts>().value ? (void)result.emplace(load_value<Ts>(json, context))
                                                 : void()),
     ...);
    if (!result) {
        context.fail(
            fmt::format("Input tag '{}' found using '{}' does not match any of the expected tags: {}", tag,
                        key, quoted_list({union_tag_of<Ts>().value...})));
    }
    return std::move(*result);
}

template <class... Ts>
std::variant<Ts...> load_first_matching(const Json& json, LoadContext& context) {
    std::optional<std::variant<Ts...>> result;
    auto attempt = [&]<class Alternative>(std::type_identity<Alternative>) {
        if (result) return;
        try {
            result.emplace(load_value<Alternative>(json, context));
        } catch (const ValidationError&) {
        }
    };
    (attempt(std::type_identity<Ts>{}), ...);
    if (!result)
        context.fail(fmt::format("Input matches none of the allowed types, got {}", json.type_name()));
    return std::move(*result);
}

template <Integer T>
T load_integer(const Json& json, LoadContext& context) {
    if (json.is_number_unsigned()) {
        auto value = json.get<std::uint64_t>();
        if (std::in_range<T>(value)) return static_cast<T>(value);
    } else if (json.is_number_integer()) {
        auto value = json.get<std::int64_t>();
        if (std::in_range<T>(value)) return static_cast<T>(value);
    } else if (json.is_number_float()) {
        const double value = json.get<double>();
        if (std::trunc(value) != value)
            context.fail("Input should be a valid integer, got a number with a fractional part");
        // Converting a double outside the target's range is undefined, so check the range first.
        constexpr double kTwoTo63 = 9223372036854775808.0;
        constexpr double kTwoTo64 = 18446744073709551616.0;
        if (value >= -kTwoTo63 && value < kTwoTo63) {
            const auto integral = static_cast<std::int64_t>(value);
            if (std::in_range<T>(integral)) return static_cast<T>(integral);
        } else if (value >= 0 && value < kTwoTo64) {
            const auto integral = static_cast<std::uint64_t>(value);
            if (std::in_range<T>(integral)) return static_cast<T>(integral);
        }
    } else {
        context.expect(false, "an integer", json);
    }
    context.fail("Input is out of range for its integer type");
}

template <DescribedEnum E>
E load_enum(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    auto value = parse_enum<E>(json.get_ref<const std::string&>());
    if (!value) context.fail(fmt::format("Input should be {}", quoted_list(enum_texts<E>())));
    return *value;
}

}  // namespace detail

template <class T>
Json dump_value(const T& value, const DumpOptions& options) {
    using namespace detail;
    if constexpr (HasTraits<T>) {
        return Traits<T>::dump(value, options);
    } else if constexpr (std::same_as<T, Json>) {
        return value;
    } else if constexpr (std::same_as<T, bool> || Integer<T> || std::is_floating_point_v<T> || Text<T>) {
        return Json(value);
    } else if constexpr (DescribedEnum<T>) {
        return std::string(enum_text(value));
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        return value ? dump_value(*value, options) : Json(nullptr);
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([&](const auto& member) { return dump_value(member, options); }, value);
    } else if constexpr (Record<T>) {
        return dump_record(value, options);
    } else if constexpr (Mapping<T>) {
        Json out = Json::object();
        for (const auto& [key, item] : value) {
            Json key_json = dump_value(key, options);
            append_member(out, key_json.is_string() ? key_json.template get<std::string>() : key_json.dump(),
                          dump_value(item, options));
        }
        return out;
    } else if constexpr (IsTuple<T>::value) {
        Json out = Json::array();
        std::apply([&](const auto&... items) { (out.push_back(dump_value(items, options)), ...); }, value);
        return out;
    } else if constexpr (SetLike<T> || Sequence<T> || IsStdArray<T>::value) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(dump_value(item, options));
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: describe it or specialise json::Traits");
    }
}

template <class T>
void write_value(TextWriter& out, const T& value, const DumpOptions& options) {
    using namespace detail;
    if constexpr (HasWrite<T>) {
        Traits<T>::write(out, value, options);
    } else if constexpr (HasTraits<T>) {
        out.json(Traits<T>::dump(value, options));
    } else if constexpr (std::same_as<T, Json>) {
        out.json(value);
    } else if constexpr (std::same_as<T, bool>) {
        out.boolean(value);
    } else if constexpr (Integer<T> && std::is_signed_v<T>) {
        out.integer(static_cast<std::int64_t>(value));
    } else if constexpr (Integer<T>) {
        out.integer(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        out.number(static_cast<double>(value));
    } else if constexpr (Text<T>) {
        out.string(value);
    } else if constexpr (DescribedEnum<T>) {
        out.string(enum_text(value));
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        if (value) {
            write_value(out, *value, options);
        } else {
            out.null();
        }
    } else if constexpr (IsVariant<T>::value) {
        std::visit([&](const auto& member) { write_value(out, member, options); }, value);
    } else if constexpr (Record<T>) {
        write_record(out, value, options);
    } else if constexpr (Mapping<T>) {
        out.raw('{');
        bool is_first = true;
        for (const auto& [key, item] : value) {
            if (!is_first) out.raw(',');
            is_first = false;
            if constexpr (Text<std::remove_cvref_t<decltype(key)>>) {
                out.string(key);
            } else {
                Json key_json = dump_value(key, options);
                out.string(key_json.is_string() ? key_json.template get<std::string>() : key_json.dump());
            }
            out.raw(':');
            write_value(out, item, options);
        }
        out.raw('}');
    } else if constexpr (IsTuple<T>::value) {
        out.raw('[');
        bool is_first = true;
        std::apply(
            [&](const auto&... items) {
                ((out.raw(is_first ? "" : ","), is_first = false, write_value(out, items, options)), ...);
            },
            value);
        out.raw(']');
    } else if constexpr (SetLike<T> || Sequence<T> || IsStdArray<T>::value) {
        out.raw('[');
        bool is_first = true;
        for (const auto& item : value) {
            if (!is_first) out.raw(',');
            is_first = false;
            write_value(out, item, options);
        }
        out.raw(']');
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: describe it or specialise json::Traits");
    }
}

template <class T>
T load_value(const Json& json, LoadContext& context) {
    using namespace detail;
    if constexpr (HasTraits<T>) {
        return Traits<T>::load(json, context);
    } else if constexpr (std::same_as<T, Json>) {
        return json;
    } else if constexpr (std::same_as<T, bool>) {
        context.expect(json.is_boolean(), "a boolean", json);
        return json.get<bool>();
    } else if constexpr (Integer<T>) {
        return load_integer<T>(json, context);
    } else if constexpr (std::is_floating_point_v<T>) {
        context.expect(json.is_number(), "a number", json);
        return json.get<T>();
    } else if constexpr (Text<T>) {
        context.expect(json.is_string(), "a string", json);
        return json.get<std::string>();
    } else if constexpr (DescribedEnum<T>) {
        return load_enum<T>(json, context);
    } else if constexpr (IsOptional<T>::value) {
        if (json.is_null()) return std::nullopt;
        return load_value<typename T::value_type>(json, context);
    } else if constexpr (IsSharedPtr<T>::value) {
        using Pointee = std::remove_const_t<typename T::element_type>;
        if (json.is_null()) return nullptr;
        return std::make_shared<Pointee>(load_value<Pointee>(json, context));
    } else if constexpr (IsVariant<T>::value) {
        return [&]<class... Ts>(std::type_identity<std::variant<Ts...>>) {
            if constexpr (((TaggedRecord<Ts> || DiscriminatedRecord<Ts>)&&...)) {
                return load_tagged_variant<Ts...>(json, context);
            } else {
                return load_first_matching<Ts...>(json, context);
            }
        }(std::type_identity<T>{});
    } else if constexpr (Record<T>) {
        return load_record<T>(json, context);
    } else if constexpr (Mapping<T>) {
        context.expect(json.is_object(), "an object", json);
        T out;
        for (const auto& member : json.items()) {
            // Not a structured binding: clang 14 cannot capture one in the lambda below.
            const std::string& key = member.key();
            const Json& item = member.value();
            LoadContext::Step step(context, key);
            // Object keys are texts: an integer key was written as its digits.
            using Key = typename T::key_type;
            auto loaded_key = [&] {
                if constexpr (Integer<Key>) {
                    Json number = Json::parse(key, nullptr, false);
                    context.expect(number.is_number_integer(), "an integer key", Json(key));
                    return load_value<Key>(number, context);
                } else {
                    return load_value<Key>(Json(key), context);
                }
            }();
            out.insert_or_assign(std::move(loaded_key), load_value<typename T::mapped_type>(item, context));
        }
        return out;
    } else if constexpr (IsTuple<T>::value || IsStdArray<T>::value) {
        context.expect(json.is_array() && json.size() == std::tuple_size_v<T>,
                       fmt::format("an array of {} items", std::tuple_size_v<T>), json);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto item = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
                LoadContext::Step step(context, N);
                return load_value<std::tuple_element_t<N, T>>(json[N], context);
            };
            return T{item(std::integral_constant<std::size_t, I>{})...};
        }
        (std::make_index_sequence<std::tuple_size_v<T>>{});
    } else if constexpr (SetLike<T> || Sequence<T>) {
        context.expect(json.is_array(), "an array", json);
        T out;
        std::size_t index = 0;
        for (const auto& item : json) {
            LoadContext::Step step(context, index++);
            if constexpr (SetLike<T>) {
                out.insert(load_value<typename T::key_type>(item, context));
            } else {
                out.push_back(load_value<typename T::value_type>(item, context));
            }
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: describe it or specialise json::Traits");
    }
}

// ---- Loading from the fast parser's values ----
//
// Bulk reads (stored messages) load records straight from a document simdjson parsed, with the
// field rules of load_value, instead of building nlohmann's tree first. The fast load never fails
// in its own words: wherever the input is anything it does not handle exactly as load_value does
// (a type mismatch, a repeated key, a value that does not validate), it gives up and the caller
// loads through nlohmann, so results and error texts are always load_value's.

class FastValue;

struct FastMember;

class FastValue {
  public:
    enum class Kind { OBJECT, ARRAY, STRING, INT64, UINT64, DOUBLE, BOOL, NULL_VALUE };

    // Holds a simdjson element (kept out of this header); json.cpp makes them.
    struct Element {
        alignas(8) unsigned char bytes[16];
    };
    explicit FastValue(const Element& element) : element_(element) {}

    Kind kind() const;
    // The value when it is of that kind; call only for the kind held.
    std::string_view string() const;
    std::int64_t int64() const;
    std::uint64_t uint64() const;
    double number() const;
    bool boolean() const;

    // The members of an object in input order; false when a key repeats (nlohmann keeps the first
    // place and the last value of a repeated key).
    bool members(std::vector<FastMember>& out) const;
    // The value of the first member named `key`.
    std::optional<FastValue> find(std::string_view key) const;
    void items(std::vector<FastValue>& out) const;
    // The tree nlohmann builds for this value.
    std::optional<Json> to_json() const;

  private:
    Element element_;
};

struct FastMember {
    std::string_view key;
    FastValue value;
};

template <class T>
std::optional<T> load_fast(const FastValue& value);

namespace detail {

template <class T>
concept TextKeyedMapping = Mapping<T> && Text<typename T::key_type>;

template <class T>
concept HasFastLoad = requires(const FastValue& value) {
    { Traits<T>::load_fast(value) } -> std::same_as<std::optional<T>>;
};

// Calls `load(root, context)` with the document of `text` and returns whether it was called: not
// when the text is for nlohmann to decide (malformed, nested deep, "-0"), nor when this thread's
// document is in use further up the stack.
bool with_fast_document(std::string_view text, void (*load)(const FastValue& root, void* context),
                        void* context);

// The union tag of an object as tag_of reads it; absent where tag_of fails.
std::optional<std::string_view> fast_tag_of(const FastValue& value, std::string_view key = "object_type");

// A value the fast load does not take apart: its tree, loaded the slow way.
template <class T>
std::optional<T> load_through_tree(const FastValue& value) {
    std::optional<Json> tree = value.to_json();
    if (!tree) return std::nullopt;
    try {
        LoadContext context("");
        return load_value<T>(*tree, context);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Loads into `out`, replacing the whole of its value (a record sets every field); false wherever
// load_value would fail or this load cannot tell.
template <class T>
bool load_fast_into(const FastValue& value, T& out);

// Loads a fresh V and hands it to `take`.
template <class V, class Take>
bool load_fast_item(const FastValue& value, Take&& take) {
    if constexpr (std::is_default_constructible_v<V> && !HasTraits<V>) {
        V item = made_to_fill<V>();
        if (!load_fast_into(value, item)) return false;
        take(std::move(item));
    } else {
        std::optional<V> item = load_fast<V>(value);
        if (!item) return false;
        take(std::move(*item));
    }
    return true;
}

template <Record T>
bool load_record_fast(const FastValue& value, T& out);

template <class... Ts>
bool load_tagged_variant_fast(const FastValue& value, std::variant<Ts...>& out) {
    constexpr std::string_view key = union_tag_of<boost::mp11::mp_first<boost::mp11::mp_list<Ts...>>>().key;
    if (value.kind() != FastValue::Kind::OBJECT) return false;
    const std::optional<std::string_view> tag = fast_tag_of(value, key);
    if (!tag) return false;
    bool is_matched = false;
    bool is_loaded = false;
    auto attempt = [&]<class Alternative>(std::type_identity<Alternative>) {
        if (is_matched || *tag != union_tag_of<Alternative>().value) return;
        is_matched = true;
        {
            const ObjectID::PlaceholderScope placeholders;
            out.template emplace<Alternative>();
        }
        is_loaded = load_fast_into(value, std::get<Alternative>(out));
    };
    (attempt(std::type_identity<Ts>{}), ...);
    return is_loaded;
}

template <Integer T>
std::optional<T> load_integer_fast(const FastValue& value) {
    switch (value.kind()) {
        case FastValue::Kind::INT64: {
            const std::int64_t number = value.int64();
            if (std::in_range<T>(number)) return static_cast<T>(number);
            return std::nullopt;
        }
        case FastValue::Kind::UINT64: {
            const std::uint64_t number = value.uint64();
            if (std::in_range<T>(number)) return static_cast<T>(number);
            return std::nullopt;
        }
        case FastValue::Kind::DOUBLE: {
            const double number = value.number();
            if (std::trunc(number) != number) return std::nullopt;
            constexpr double kTwoTo63 = 9223372036854775808.0;
            constexpr double kTwoTo64 = 18446744073709551616.0;
            if (number >= -kTwoTo63 && number < kTwoTo63) {
                const auto integral = static_cast<std::int64_t>(number);
                if (std::in_range<T>(integral)) return static_cast<T>(integral);
            } else if (number >= 0 && number < kTwoTo64) {
                const auto integral = static_cast<std::uint64_t>(number);
                if (std::in_range<T>(integral)) return static_cast<T>(integral);
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

template <class T>
bool load_fast_into(const FastValue& value, T& out) {
    using Kind = FastValue::Kind;
    auto assign = [&](auto&& loaded) {
        if (!loaded) return false;
        out = std::move(*loaded);
        return true;
    };
    if constexpr (HasTraits<T>) {
        return assign(load_fast<T>(value));
    } else if constexpr (std::same_as<T, Json>) {
        return assign(value.to_json());
    } else if constexpr (std::same_as<T, bool>) {
        if (value.kind() != Kind::BOOL) return false;
        out = value.boolean();
        return true;
    } else if constexpr (Integer<T>) {
        return assign(load_integer_fast<T>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        switch (value.kind()) {
            case Kind::INT64:
                out = static_cast<T>(value.int64());
                return true;
            case Kind::UINT64:
                out = static_cast<T>(value.uint64());
                return true;
            case Kind::DOUBLE:
                out = static_cast<T>(value.number());
                return true;
            default:
                return false;
        }
    } else if constexpr (Text<T>) {
        if (value.kind() != Kind::STRING) return false;
        out.assign(value.string());
        return true;
    } else if constexpr (DescribedEnum<T>) {
        if (value.kind() != Kind::STRING) return false;
        return assign(parse_enum<T>(value.string()));
    } else if constexpr (IsOptional<T>::value) {
        if (value.kind() == Kind::NULL_VALUE) {
            out.reset();
            return true;
        }
        using Held = typename T::value_type;
        if constexpr (std::same_as<Held, std::string>) {
            // Made from the text in place, not filled and moved in.
            if (value.kind() != Kind::STRING) return false;
            out.emplace(value.string());
            return true;
        } else {
            return load_fast_item<Held>(value, [&](Held&& item) { out.emplace(std::move(item)); });
        }
    } else if constexpr (IsSharedPtr<T>::value) {
        using Pointee = std::remove_const_t<typename T::element_type>;
        if (value.kind() == Kind::NULL_VALUE) {
            out = nullptr;
            return true;
        }
        return load_fast_item<Pointee>(
            value, [&](Pointee&& item) { out = std::make_shared<Pointee>(std::move(item)); });
    } else if constexpr (IsVariant<T>::value) {
        return [&]<class... Ts>(std::type_identity<std::variant<Ts...>>) {
            if constexpr (((TaggedRecord<Ts> || DiscriminatedRecord<Ts>)&&...)) {
                return load_tagged_variant_fast(value, out);
            } else {
                // The first member that loads wins: only the slow load can say which fails.
                return assign(load_through_tree<T>(value));
            }
        }(std::type_identity<T>{});
    } else if constexpr (Record<T>) {
        return load_record_fast(value, out);
    } else if constexpr (TextKeyedMapping<T>) {
        std::vector<FastMember> members;
        if (value.kind() != Kind::OBJECT || !value.members(members)) return false;
        out.clear();
        using Item = typename T::mapped_type;
        for (const FastMember& member : members) {
            if (!load_fast_item<Item>(member.value, [&](Item&& item) {
                    out.insert_or_assign(std::string(member.key), std::move(item));
                })) {
                return false;
            }
        }
        return true;
    } else if constexpr ((SetLike<T> || Sequence<T>)&&!IsTuple<T>::value && !IsStdArray<T>::value &&
                         !Mapping<T>) {
        if (value.kind() != Kind::ARRAY) return false;
        std::vector<FastValue> items;
        value.items(items);
        out.clear();
        for (const FastValue& item : items) {
            bool is_loaded = false;
            if constexpr (SetLike<T>) {
                using Item = typename T::key_type;
                is_loaded = load_fast_item<Item>(item, [&](Item&& loaded) { out.insert(std::move(loaded)); });
            } else {
                using Item = typename T::value_type;
                is_loaded =
                    load_fast_item<Item>(item, [&](Item&& loaded) { out.push_back(std::move(loaded)); });
            }
            if (!is_loaded) return false;
        }
        return true;
    } else {
        // Tuples, fixed arrays and maps keyed by other types: rare, loaded through their tree.
        return assign(load_through_tree<T>(value));
    }
}

template <Record T>
bool load_record_fast(const FastValue& value, T& out) {
    using Kind = FastValue::Kind;
    if (value.kind() != Kind::OBJECT) return false;
    // Kept for every record this thread loads; a nested record takes the next one.
    thread_local std::deque<std::vector<FastMember>> pool;
    thread_local std::size_t depth = 0;
    if (pool.size() <= depth) pool.resize(depth + 1);
    std::vector<FastMember>& members = pool[depth];
    struct Nesting {
        std::size_t& depth;
        ~Nesting() { --depth; }
    } nesting{++depth};
    members.clear();
    if (!value.members(members)) return false;
    constexpr ModelKind kind = model_kind_of<T>();
    constexpr bool is_serializable = kind == ModelKind::SERIALIZABLE;
    const FieldNames& names = field_names<T>();
    // Keys are unique (members() says so) and mostly in field order: each search starts after the
    // member found last.
    std::size_t next = 0;
    // The members (of the first 64) that a search found: every key this record knows is searched
    // for, so a member none found is one it does not know.
    std::uint64_t found = 0;
    // Inlined into each field's load: a call per field costs as much as the search.
    auto find = [&](std::string_view key) __attribute__((always_inline))->const FastValue* {
        std::size_t i = next;
        while (i < members.size() && members[i].key != key) ++i;
        if (i == members.size()) {
            i = 0;
            while (i < next && members[i].key != key) ++i;
            if (i == next) return nullptr;
        }
        next = i + 1;
        if (i < 64) found |= std::uint64_t{1} << i;
        return &members[i].value;
    };
    auto is_tag_wrong = [&](std::string_view key, std::string_view expected) {
        const FastValue* tag = find(key);
        if (tag == nullptr && is_serializable) tag = find(to_camel_case(key));
        return tag != nullptr && (tag->kind() != Kind::STRING || tag->string() != expected);
    };
    if constexpr (TaggedRecord<T>) {
        if (is_tag_wrong("object_type", T::object_type)) return false;
    }
    if constexpr (DiscriminatedRecord<T>) {
        if (is_tag_wrong(T::discriminator.key, T::discriminator.value)) return false;
    }

    bool is_ok = true;
    std::optional<T> defaults;
    std::size_t index = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        if (!is_ok) return;
        const FastValue* field = find(names.snake[index]);
        if (field == nullptr && is_serializable) field = find(names.camel[index]);
        using Field = std::remove_cvref_t<decltype(out.*member.pointer)>;
        if (field == nullptr) {
            is_ok = !(names.is_required[index] || is_always_required<Field>);
            if (is_ok) out.*member.pointer = made_default(defaults, member);
        } else {
            // In place: every load replaces the whole value (a record sets each field, containers
            // are cleared first), so the field's earlier value never shows through.
            is_ok = load_fast_into(*field, out.*member.pointer);
        }
        ++index;
    });
    if (!is_ok) return false;
    if constexpr (!is_serializable) {
        // Only snake_case names, the tag and the discriminator are known: each was searched for
        // above, by its exact name.
        if (members.size() <= 64) {
            const std::uint64_t all =
                members.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << members.size()) - 1;
            if (found != all) return false;
        } else {
            for (const FastMember& member : members) {
                bool is_known = TaggedRecord<T> && member.key == "object_type";
                if constexpr (DiscriminatedRecord<T>) is_known |= member.key == T::discriminator.key;
                for (std::string_view name : names.snake) is_known |= member.key == name;
                if (!is_known) return false;
            }
        }
    }
    if constexpr (SelfValidating<T>) {
        try {
            out.validate();
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// What load_value<T> gives for the same input, or absent wherever load_value would fail or this
// load cannot tell (then load through nlohmann).
template <class T>
std::optional<T> load_fast(const FastValue& value) {
    using namespace detail;
    if constexpr (HasTraits<T>) {
        if constexpr (HasFastLoad<T>) {
            return Traits<T>::load_fast(value);
        } else {
            return load_through_tree<T>(value);
        }
    } else {
        std::optional<T> out;
        {
            const ObjectID::PlaceholderScope placeholders;
            out.emplace();
        }
        if (!load_fast_into(value, *out)) return std::nullopt;
        return out;
    }
}

template <>
struct Traits<Timestamp> {
    static Json dump(const Timestamp& value, const DumpOptions& options);
    static void write(TextWriter& out, const Timestamp& value, const DumpOptions& options);
    static Timestamp load(const Json& json, LoadContext& context);
    static std::optional<Timestamp> load_fast(const FastValue& value);
};

template <>
struct Traits<std::filesystem::path> {
    static Json dump(const std::filesystem::path& value, const DumpOptions& options);
    static std::filesystem::path load(const Json& json, LoadContext& context);
};

// to_text and parse_text: json_fwd.hpp.

namespace detail {
// parse_text through nlohmann's parser alone: what parse_text always gives.
Json parse_text_reference(std::string_view text, std::string_view type_name);
}  // namespace detail

namespace detail {
template <class T>
std::string type_name_uncached() {
    std::string_view name = __PRETTY_FUNCTION__;
    auto start = name.find("T = ") + 4;
    auto end = name.find_first_of(";]", start);
    name = name.substr(start, end - start);
    if (auto last = name.rfind("::");
        last != std::string_view::npos && name.find('<') == std::string_view::npos) {
        name = name.substr(last + 2);
    }
    return std::string(name);
}
}  // namespace detail

template <class T>
std::string type_name_of() {
    // Every load names its type: work it out once.
    static const std::string name = detail::type_name_uncached<T>();
    return name;
}

}  // namespace json

template <class T>
json::Json model_dump(const T& value, const json::DumpOptions& options = {}) {
    return json::dump_value(value, options);
}

template <class T>
std::string model_dump_json(const T& value, const json::DumpOptions& options = {}) {
    json::TextWriter out;
    json::write_value(out, value, options);
    return std::move(out).take();
}

// model_dump_json's text appended to `out`: a text of many records is written in one place.
template <class T>
void model_append_json(std::string& out, const T& value, const json::DumpOptions& options = {}) {
    json::TextWriter writer(std::move(out));
    json::write_value(writer, value, options);
    out = std::move(writer).take();
}

template <class T>
T model_load(const json::Json& data) {
    json::LoadContext context(json::type_name_of<T>());
    return json::load_value<T>(data, context);
}

namespace json::detail {
// T loaded from `text` by the fast path alone: absent wherever model_load_json must go through
// nlohmann (then that path gives the result or the error).
template <class T>
std::optional<T> load_text_fast(std::string_view text) {
    std::optional<T> fast;
    with_fast_document(
        text,
        [](const FastValue& root, void* result) {
            *static_cast<std::optional<T>*>(result) = load_fast<T>(root);
        },
        &fast);
    return fast;
}
}  // namespace json::detail

template <class T>
T model_load_json(std::string_view text) {
    if (std::optional<T> fast = json::detail::load_text_fast<T>(text)) return std::move(*fast);
    return model_load<T>(json::parse_text(text, json::type_name_of<T>()));
}

namespace json::detail {
[[noreturn]] void fail_invalid_fields(const std::vector<std::string>& names);
}

// A copy with the named fields set from `update` (a JSON object keyed by field names), built and
// validated anew. Every key must be a field: otherwise ValueError "Invalid fields: {...}".
template <Record T>
T model_update(const T& model, const json::Json& update) {
    const auto& names = field_names<T>().snake;
    std::vector<std::string> unknown;
    for (const auto& [key, _] : update.items()) {
        if (std::find(names.begin(), names.end(), key) == names.end()) unknown.push_back(key);
    }
    if (!unknown.empty()) json::detail::fail_invalid_fields(unknown);
    json::Json data = json::dump_value(model, {.is_secret_revealed = true});
    for (const auto& [key, value] : update.items()) data[key] = value;
    return model_load<T>(data);
}

// The same copy, ignoring keys that are not fields.
template <Record T>
T fields_only_model_copy(const T& model, const json::Json& update = json::Json::object()) {
    const auto& names = field_names<T>().snake;
    json::Json data = json::dump_value(model, {.is_secret_revealed = true});
    for (const auto& [key, value] : update.items()) {
        if (std::find(names.begin(), names.end(), key) != names.end()) data[key] = value;
    }
    return model_load<T>(data);
}

}  // namespace drovanel
