#include "core/models/frozen_json.hpp"

#include <cmath>

#include "core/errors/errors.hpp"

namespace drovanel {

namespace frozen_json_detail {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool is_number(const FrozenJSON::Value& value) {
    return std::holds_alternative<std::int64_t>(value) || std::holds_alternative<std::uint64_t>(value) ||
           std::holds_alternative<double>(value);
}

// An integral double as the integer it equals, in the same normalised form FrozenJSON holds.
std::variant<std::monostate, std::int64_t, std::uint64_t> as_integer(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::monostate{};
    if (value >= -kTwoTo63 && value < kTwoTo63) return static_cast<std::int64_t>(value);
    if (value >= kTwoTo63 && value < kTwoTo64) return static_cast<std::uint64_t>(value);
    return std::monostate{};
}

// Exact comparison: 2**53 + 1 does not equal the double 2**53.
bool numbers_equal(const FrozenJSON::Value& a, const FrozenJSON::Value& b) {
    if (const double* x = std::get_if<double>(&a)) {
        if (const double* y = std::get_if<double>(&b)) return *x == *y;
        return numbers_equal(b, a);
    }
    if (const double* y = std::get_if<double>(&b)) {
        auto integer = as_integer(*y);
        if (const auto* i = std::get_if<std::int64_t>(&integer)) return FrozenJSON::Value(*i) == a;
        if (const auto* u = std::get_if<std::uint64_t>(&integer)) return FrozenJSON::Value(*u) == a;
        return false;
    }
    return a == b;
}

// Equal numbers hash alike whatever their kind.
std::size_t number_hash(const FrozenJSON::Value& value) {
    if (const double* x = std::get_if<double>(&value)) {
        auto integer = as_integer(*x);
        if (const auto* i = std::get_if<std::int64_t>(&integer)) return std::hash<std::int64_t>{}(*i);
        if (const auto* u = std::get_if<std::uint64_t>(&integer)) return std::hash<std::uint64_t>{}(*u);
        return std::hash<double>{}(*x);
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::hash<std::int64_t>{}(*i);
    return std::hash<std::uint64_t>{}(std::get<std::uint64_t>(value));
}

std::string double_repr(double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace frozen_json_detail

bool operator==(const FrozenJSON& a, const FrozenJSON& b) {
    if (frozen_json_detail::is_number(a.value_) && frozen_json_detail::is_number(b.value_)) {
        return frozen_json_detail::numbers_equal(a.value_, b.value_);
    }
    return a.value_ == b.value_;
}

namespace frozen_detail {

std::string json_repr(const FrozenJSON& value) {
    return std::visit(
        [](const auto& item) -> std::string {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return "None";
            } else if constexpr (std::is_same_v<T, double>) {
                return frozen_json_detail::double_repr(item);
            } else {
                std::string text;
                append_repr(text, item);
                return text;
            }
        },
        value.value());
}

}  // namespace frozen_detail

FrozenJSON deep_freeze_json(const json::Json& json) {
    using Type = json::Json::value_t;
    switch (json.type()) {
        case Type::null:
            return nullptr;
        case Type::boolean:
            return json.get<bool>();
        case Type::number_integer:
            return json.get<std::int64_t>();
        case Type::number_unsigned:
            return json.get<std::uint64_t>();
        case Type::number_float:
            return json.get<double>();
        case Type::string:
            return json.get_ref<const std::string&>();
        case Type::array: {
            std::vector<FrozenJSON> items;
            items.reserve(json.size());
            for (const auto& item : json) items.push_back(deep_freeze_json(item));
            return FrozenJSON::Array(std::move(items));
        }
        case Type::object: {
            std::vector<std::pair<std::string, FrozenJSON>> items;
            items.reserve(json.size());
            for (auto entry = json.begin(); entry != json.end(); ++entry) {
                items.emplace_back(entry.key(), deep_freeze_json(*entry));
            }
            return FrozenJSON::Object(std::move(items));
        }
        case Type::binary:
        case Type::discarded:
            break;
    }
    throw TypeError(fmt::format("a JSON {} value has no frozen form", json.type_name()));
}

json::Json thaw_json(const FrozenJSON& value) {
    return std::visit(
        [](const auto& item) -> json::Json {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, FrozenJSON::Array>) {
                json::Json array = json::Json::array();
                for (const FrozenJSON& element : item) array.push_back(thaw_json(element));
                return array;
            } else if constexpr (std::is_same_v<T, FrozenJSON::Object>) {
                json::Json object = json::Json::object();
                for (const auto& [key, element] : item) object[key] = thaw_json(element);
                return object;
            } else {
                return item;
            }
        },
        value.value());
}

}  // namespace drovanel

std::size_t std::hash<drovanel::FrozenJSON>::operator()(const drovanel::FrozenJSON& value) const {
    namespace detail = drovanel::frozen_detail;
    const auto& content = value.value();
    if (drovanel::frozen_json_detail::is_number(content)) {
        return detail::combine_hash(2, drovanel::frozen_json_detail::number_hash(content));
    }
    return std::visit(
        [&](const auto& item) -> std::size_t {
            using T = std::decay_t<decltype(item)>;
            std::size_t item_hash = 0;
            if constexpr (!std::is_same_v<T, std::nullptr_t>) item_hash = std::hash<T>{}(item);
            return detail::combine_hash(content.index(), item_hash);
        },
        content);
}
