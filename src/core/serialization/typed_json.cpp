#include "core/serialization/typed_json.hpp"

#include <cctype>
#include <cmath>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace drovanel::typed_json {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const TypeEntry>> by_name;
    std::unordered_map<std::type_index, std::shared_ptr<const TypeEntry>> by_type;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_built_in_marker(std::string_view name) {
    for (std::string_view built_in :
         {kTupleType, kFrozenSetType, kDictType, kFrozenDictType, kUuidType, kPathType, kDateTimeType,
          kBytesType, kFixedTracebackType, kSerializedExceptionType, kUrlType, kDecimalType, kLruCacheType}) {
        if (name == built_in) return true;
    }
    return false;
}

// The frontend's key spelling: all-upper-case and numeric keys stay; otherwise the first character is
// lower-cased unless the first two are upper case, and each run of "_" or "-" after another character
// is dropped with the character after it upper-cased (leading underscores stay).
std::string camelize(std::string_view key) {
    bool has_lower = false;
    bool is_numeric = !key.empty();
    for (char c : key) {
        has_lower |= std::islower(static_cast<unsigned char>(c)) != 0;
        is_numeric &= std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!has_lower || is_numeric) return std::string(key);
    std::string out;
    std::size_t i = 0;
    while (i < key.size() && (key[i] == '_' || key[i] == '-')) out.push_back(key[i++]);
    bool is_upper_next = false;
    const std::size_t start = i;
    for (; i < key.size(); ++i) {
        const char c = key[i];
        if (c == '_' || c == '-') {
            is_upper_next = true;
            continue;
        }
        if (is_upper_next) {
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            is_upper_next = false;
        } else if (i == start && !(i + 1 < key.size() && std::isupper(static_cast<unsigned char>(key[i])) &&
                                   std::isupper(static_cast<unsigned char>(key[i + 1])))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

json::Json for_frontend(const json::Json& tree) {
    if (tree.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& item : tree) out.push_back(for_frontend(item));
        return out;
    }
    if (!tree.is_object()) return tree;
    const auto type = tree.find(std::string(kTypeKey));
    const std::optional<std::string> marker =
        type != tree.end() && type->is_string() ? std::optional(type->get<std::string>()) : std::nullopt;
    if (marker == kTupleType) return for_frontend(tree.at("value"));
    if (auto entries = tree.find(std::string(kEntriesKey)); entries != tree.end() && entries->is_array()) {
        json::Json out = json::Json::object();
        for (const auto& pair : *entries) {
            const json::Json key = for_frontend(pair.at(0));
            out[key.is_string() ? key.get<std::string>() : key.dump()] = for_frontend(pair.at(1));
        }
        return out;
    }
    json::Json out = json::Json::object();
    const bool is_record = marker && *marker != kDictType && *marker != kFrozenDictType;
    for (const auto& item : tree.items()) {
        out[is_record ? camelize(item.key()) : item.key()] = for_frontend(item.value());
    }
    return out;
}

json::Json not_reversible(const json::Json& tree) {
    if (tree.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& item : tree) out.push_back(not_reversible(item));
        return out;
    }
    if (!tree.is_object()) return tree;
    if (auto type = tree.find(std::string(kTypeKey)); type != tree.end() && type->is_string()) {
        const std::string marker = type->get<std::string>();
        if ((marker == kPathType || marker == kUuidType) && tree.contains("value")) return tree.at("value");
    }
    json::Json out = json::Json::object();
    for (const auto& item : tree.items()) {
        if (item.key() != kTypeKey) out[item.key()] = not_reversible(item.value());
    }
    return out;
}

std::any dynamic_read(const json::Json& json) {
    if (json.is_null()) return nullptr;
    if (json.is_boolean()) return json.get<bool>();
    if (json.is_number_integer()) return json.get<std::int64_t>();
    if (json.is_number()) return json.get<double>();
    if (json.is_string()) return json.get<std::string>();
    if (json.is_array()) {
        std::vector<std::any> items;
        for (const auto& item : json) items.push_back(dynamic_read(item));
        return items;
    }
    const std::optional<std::string> marker = detail::marker_of(json);
    if (!marker)
        detail::fail("An object without a type marker cannot be read without a type: " + json.dump());
    if (*marker == kTupleType || *marker == kFrozenSetType)
        return dynamic_read(detail::member(json, "value"));
    if (*marker == kDictType || *marker == kFrozenDictType) {
        std::vector<std::pair<std::any, std::any>> entries;
        for (const auto& pair : detail::member(json, kEntriesKey)) {
            if (!pair.is_array() || pair.size() != 2)
                detail::fail("Expected a [key, value] pair, got " + pair.dump());
            entries.emplace_back(dynamic_read(pair[0]), dynamic_read(pair[1]));
        }
        return entries;
    }
    if (*marker == kLruCacheType) return detail::read<LruCache<std::string, std::any>>(json);
    if (*marker == kUrlType) return detail::read<Url>(json);
    if (*marker == kDecimalType) return detail::read<Decimal>(json);
    if (*marker == kUuidType) return detail::read<Uuid>(json);
    if (*marker == kPathType) return detail::read<std::filesystem::path>(json);
    if (*marker == kBytesType) return detail::read<Bytes>(json);
    if (*marker == kDateTimeType) {
        if (detail::member(json, "tzaware").get<bool>()) return detail::read<Timestamp>(json);
        return detail::read<LocalTime>(json);
    }
    if (*marker == kFixedTracebackType) return detail::read<FixedTraceback>(json);
    if (*marker == kSerializedExceptionType) return detail::read<SerializedException>(json);
    return detail::entry_by_name(*marker)->load(json);
}

}  // namespace

std::string_view marker_name(std::string_view marker) {
    return marker.substr(0, marker.find('['));
}

namespace detail {

void add_entry(TypeEntry entry) {
    if (is_built_in_marker(entry.name))
        throw ValueError("A built-in type marker cannot be registered: " + entry.name);
    Registry& table = registry();
    std::lock_guard lock(table.mutex);
    auto shared = std::make_shared<const TypeEntry>(std::move(entry));
    if (auto known = table.by_name.find(shared->name); known != table.by_name.end()) {
        if (known->second->type != shared->type) {
            throw ValueError("Another type is already registered for typed JSON as " + shared->name);
        }
        return;
    }
    table.by_name.emplace(shared->name, shared);
    table.by_type.emplace(shared->type, shared);
}

const TypeEntry* entry_by_name(std::string_view name) {
    Registry& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.by_name.find(std::string(name));
    return found == table.by_name.end() ? nullptr : found->second.get();
}

const TypeEntry* entry_by_type(std::type_index type) {
    Registry& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.by_type.find(type);
    return found == table.by_type.end() ? nullptr : found->second.get();
}

json::Json marked(std::string_view type, json::Json value) {
    json::Json out = json::Json::object();
    out["value"] = std::move(value);
    out[std::string(kTypeKey)] = std::string(type);
    return out;
}

json::Json marker_first(std::string_view type) {
    json::Json out = json::Json::object();
    out[std::string(kTypeKey)] = std::string(type);
    return out;
}

std::string uuid_hex(const Uuid& uuid) {
    std::string out;
    for (std::uint8_t byte : uuid) out += fmt::format("{:02x}", byte);
    return out;
}

Uuid uuid_from_text(std::string_view text) {
    std::string hex;
    for (char c : text) {
        if (c != '-') hex.push_back(c);
    }
    if (hex.size() != 32) fail("Not a UUID: " + std::string(text));
    Uuid uuid{};
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (char c : hex.substr(2 * i, 2)) {
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                          : -1;
            if (digit < 0) fail("Not a UUID: " + std::string(text));
            value = value * 16 + static_cast<unsigned>(digit);
        }
        uuid[i] = static_cast<std::uint8_t>(value);
    }
    return uuid;
}

std::string base64_encode(const Bytes& bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (std::to_integer<unsigned>(bytes[i]) << 16) |
                           (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
                           std::to_integer<unsigned>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kBase64Alphabet[(n >> shift) & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = std::to_integer<unsigned>(bytes[i]) << 16;
        if (rest == 2) n |= std::to_integer<unsigned>(bytes[i + 1]) << 8;
        out.push_back(kBase64Alphabet[(n >> 18) & 63]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) fail("Invalid base64 text");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned n = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
                n <<= 6;
                continue;
            }
            const auto position = kBase64Alphabet.find(c);
            if (position == std::string_view::npos || padding > 0) fail("Invalid base64 text");
            n = (n << 6) | static_cast<unsigned>(position);
        }
        out.push_back(static_cast<std::byte>((n >> 16) & 255));
        if (padding < 2) out.push_back(static_cast<std::byte>((n >> 8) & 255));
        if (padding < 1) out.push_back(static_cast<std::byte>(n & 255));
    }
    return out;
}

double seconds_since_epoch(Timestamp time) {
    return static_cast<double>(time.time_since_epoch().count()) / 1e6;
}

double local_seconds_since_epoch(LocalTime time) {
    using namespace std::chrono;
    const local_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    return static_cast<double>(seconds) + static_cast<double>(clock.subseconds().count()) / 1e6;
}

Timestamp timestamp_from_seconds(double seconds) {
    if (!std::isfinite(seconds) || std::abs(seconds) > 253402300800.0) fail("Time out of range");
    return Timestamp(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

LocalTime local_time_from_seconds(double seconds) {
    using namespace std::chrono;
    if (!std::isfinite(seconds) || std::abs(seconds) > 253402300800.0) fail("Time out of range");
    const long long micros = std::llround(seconds * 1e6);
    const long long whole = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    const std::time_t as_time_t = static_cast<std::time_t>(whole);
    std::tm fields{};
    localtime_r(&as_time_t, &fields);
    const local_days day{year{fields.tm_year + 1900} / month{static_cast<unsigned>(fields.tm_mon + 1)} /
                         std::chrono::day{static_cast<unsigned>(fields.tm_mday)}};
    return LocalTime(day) + hours(fields.tm_hour) + minutes(fields.tm_min) +
           std::chrono::seconds(fields.tm_sec) + microseconds(micros - whole * 1000000);
}

void check_options(const Options& options) {
    if (options.exclude_dont_serialize_fields && options.use_defaults_for_unserializable_fields) {
        throw SerializationError(
            fmt::format("Expected exactly one flag to be set, got exclude_dont_serialize_fields={}, "
                        "use_defaults_for_unserializable_fields={}",
                        options.exclude_dont_serialize_fields ? "True" : "False",
                        options.use_defaults_for_unserializable_fields ? "True" : "False"));
    }
    if (options.exclude_dont_serialize_fields && options.is_reversible) {
        throw SerializationError(
            "Cannot deserialize object when excluding do-not-serialize fields (i.e. when "
            "`exclude_dont_serialize_fields=True`). If you want to serialize an object and exclude "
            "do-not-serialize "
            "fields, make sure to set `is_reversible=False`.");
    }
    if (options.use_defaults_for_unserializable_fields && !options.is_reversible) {
        throw SerializationError("Cannot restructure inputs if is_reversible=False");
    }
}

json::Json finish(json::Json tree, const Options& options) {
    if (options.for_javascript) tree = for_frontend(tree);
    if (!options.is_reversible) tree = not_reversible(tree);
    return tree;
}

void fail(std::string message) {
    throw SerializationError(std::move(message));
}

void check_registered(std::string_view marker) {
    const std::string_view name = marker_name(marker);
    if (is_built_in_marker(name) || entry_by_name(name) != nullptr) return;
    fail(fmt::format("Type marker '{}' names no type registered for typed JSON", marker));
}

std::optional<std::string> marker_of(const json::Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto type = json.find(std::string(kTypeKey));
    if (type == json.end()) return std::nullopt;
    if (!type->is_string()) fail("A type marker must be a string, got " + type->dump());
    check_registered(type->get<std::string>());
    return std::string(marker_name(type->get<std::string>()));
}

const json::Json& member(const json::Json& json, std::string_view key) {
    if (!json.is_object()) fail("Expected an object, got " + json.dump());
    auto found = json.find(std::string(key));
    if (found == json.end()) fail(fmt::format("Missing key \"{}\" in {}", key, json.dump()));
    return *found;
}

void expect_marker(const json::Json& json, std::string_view expected, std::string_view expected_type) {
    if (!json.is_object())
        fail(fmt::format("Expected an object of type {}, got {}", expected_type, json.dump()));
    const std::optional<std::string> marker = marker_of(json);
    if (marker && *marker != expected) {
        fail(fmt::format("Tried to deserialize into type {}, but got object of type {}", expected_type,
                         *marker));
    }
}

}  // namespace detail

std::string to_json_text(const json::Json& tree, const JsonTextOptions& text) {
    if (!text.sort_keys) return text.indent ? tree.dump(*text.indent) : json::to_text(tree);
    // nlohmann's plain json keeps its keys sorted.
    const nlohmann::json sorted = nlohmann::json::parse(json::to_text(tree));
    return text.indent ? sorted.dump(*text.indent) : sorted.dump();
}

std::any deserialize_from_dict(const json::Json& data) {
    try {
        return dynamic_read(data);
    } catch (const SerializationError&) {
        throw;
    } catch (const std::exception& error) {
        throw SerializationError(error.what(), std::current_exception());
    }
}

std::any deserialize_from_json(std::string_view data) {
    json::Json tree;
    try {
        tree = json::parse_text(data, "typed JSON");
    } catch (const std::exception& error) {
        throw SerializationError(error.what(), std::current_exception());
    }
    return deserialize_from_dict(tree);
}

}  // namespace drovanel::typed_json
