#include "core/models/json.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "core/text/json_escape.hpp"

namespace drovanel::json {
namespace detail {

void append_member(Json& object, std::string_view key, Json value) {
    // Keys of a record are unique, so skip the ordered map's look-up for an existing key.
    object.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

const Json* find_member(const Json& object, std::string_view key) {
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("'{}'", names[i]);
    }
    return text;
}

std::string_view tag_of(const Json& json, LoadContext& context, std::string_view key) {
    const Json* tag = find_member(json, key);
    if (tag == nullptr) tag = find_member(json, key == "object_type" ? "objectType" : to_camel_case(key));
    if (tag == nullptr) context.fail(fmt::format("Unable to extract tag using discriminator '{}'", key));
    if (!tag->is_string()) context.fail(fmt::format("{} must be a string, got {}", key, tag->type_name()));
    return tag->get_ref<const std::string&>();
}

void fail_invalid_fields(const std::vector<std::string>& names) {
    std::vector<std::string_view> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    throw ValueError(fmt::format("Invalid fields: {{{}}}", quoted_list(sorted)));
}

}  // namespace detail

std::string to_text(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace detail {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// A SAX consumer that builds the tree like nlohmann's own, but refuses nesting beyond the limit
// and keeps where the input failed instead of throwing.
class BoundedTreeBuilder {
  public:
    explicit BoundedTreeBuilder(Json& root) : root_(root) {}

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool value) { return add(value) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return add(value) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value) != nullptr; }
    bool number_float(Json::number_float_t value, const std::string& /*text*/) {
        return add(value) != nullptr;
    }
    bool string(std::string& value) { return add(std::move(value)) != nullptr; }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool key(std::string& name) {
        Frame& frame = frames_.back();
        frame.key = name;
        // A repeated key keeps its first place and takes the last value, as nlohmann's own parser
        // does; the ordered map's look-up is linear, so wide objects keep an index of their keys.
        auto& members = static_cast<Json::object_t::Container&>(frame.value->get_ref<Json::object_t&>());
        std::size_t index = members.size();
        if (frame.index == nullptr && members.size() < kLinearKeySearchLimit) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) index = i;
            }
        } else {
            if (frame.index == nullptr) {
                frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
            }
            index = frame.index->emplace(name, members.size()).first->second;
        }
        if (index == members.size()) members.emplace_back(std::move(name), nullptr);
        frame.member = &members[index].second;
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_array() {
        frames_.pop_back();
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&error) != nullptr) {
            fail("Invalid JSON: number out of range");
        } else {
            // The parser quotes the text it stopped in, which may be a credential: keep only where and why.
            std::string_view reason = error.what();
            fail(fmt::format("Invalid JSON: {}", reason.substr(0, reason.find("; last read: "))));
        }
        return false;
    }

    const std::optional<ValidationIssue>& issue() const { return issue_; }

  private:
    // Objects up to this width find a repeated key by looking through their members.
    static constexpr std::size_t kLinearKeySearchLimit = 16;

    struct Frame {
        Json* value;
        std::string key;
        Json* member = nullptr;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key -> member, when wide
    };

    template <class Value>
    Json* add(Value&& value) {
        if (frames_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.value->is_array()) {
            frame.value->get_ref<Json::array_t&>().emplace_back(std::forward<Value>(value));
            return &frame.value->get_ref<Json::array_t&>().back();
        }
        *frame.member = Json(std::forward<Value>(value));
        return frame.member;
    }

    bool open(Json container) {
        if (frames_.size() >= kMaxNestingDepth) {
            fail(fmt::format("Invalid JSON: nested deeper than {} levels", kMaxNestingDepth));
            return false;
        }
        Json* value = add(std::move(container));
        frames_.push_back({value, {}, nullptr, nullptr});
        return true;
    }

    // The path of the value being read: the key in each object, the index in each array.
    void fail(std::string message) {
        std::string location;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (frame.value->is_array()) {
                std::size_t index = frame.value->size();
                if (i + 1 < frames_.size() && index > 0) --index;  // the open container is already in it
                location += fmt::format("[{}]", index);
            } else if (frame.member != nullptr) {
                if (!location.empty()) location += '.';
                location += frame.key;
            }
        }
        issue_ = ValidationIssue{std::move(location), std::move(message)};
    }

    Json& root_;
    std::vector<Frame> frames_;
    std::optional<ValidationIssue> issue_;
};

}  // namespace detail

void TextWriter::integer(std::int64_t value) {
    const fmt::format_int text(value);
    out_.append(text.data(), text.size());
}

void TextWriter::integer(std::uint64_t value) {
    const fmt::format_int text(value);
    out_.append(text.data(), text.size());
}

void TextWriter::number(double value) {
    if (!std::isfinite(value)) {
        out_.append("null");
        return;
    }
    std::array<char, 64> buffer{};
    const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void TextWriter::string(std::string_view text) {
    const auto plain = plain_json_prefix_length(text);
    if (plain != text.size() && !detail::is_valid_utf8(text.substr(plain))) {
        // Invalid UTF-8 is rare: let nlohmann replace it exactly as its dump does.
        nlohmann_dump(Json(std::string(text)));
        return;
    }
    out_.push_back('"');
    out_.append(text.data(), plain);
    append_json_escaped(out_, text.substr(plain));
    out_.push_back('"');
}

// What nlohmann's compact dump writes, without making its serializer (an allocation, a locale
// query and a cleared buffer each time) for the common kinds.
void TextWriter::json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            null();
            return;
        case Json::value_t::boolean:
            boolean(value.get<bool>());
            return;
        case Json::value_t::number_integer:
            integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            integer(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            number(value.get<double>());
            return;
        case Json::value_t::string:
            string(value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out_.push_back('[');
            bool is_first = true;
            for (const auto& item : value.get_ref<const Json::array_t&>()) {
                if (!is_first) out_.push_back(',');
                is_first = false;
                json(item);
            }
            out_.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out_.push_back('{');
            bool is_first = true;
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                if (!is_first) out_.push_back(',');
                is_first = false;
                string(key);
                out_.push_back(':');
                json(item);
            }
            out_.push_back('}');
            return;
        }
        default:
            nlohmann_dump(value);
    }
}

void TextWriter::nlohmann_dump(const Json& value) {
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(out_), ' ',
                                                  Json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
}

namespace detail {

// nlohmann reads "-0" as a signed integer: let it decide where a number may be written so. (A match
// inside a string only costs the slower parse.)
bool may_have_negative_zero(std::string_view text) {
    for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 1)) {
        std::size_t before = i;
        while (before > 0 && std::strchr(" \t\r\n", text[before - 1]) != nullptr) --before;
        if (before == 0 || std::strchr(":[,", text[before - 1]) != nullptr) return true;
    }
    return false;
}

// Stored records and transcripts are read in bulk: simdjson finds the structure several times
// faster than nlohmann's lexer, and the tree is then built from its document. Wherever that tree
// could differ from nlohmann's parse (any failure, repeated keys, "-0", deep nesting), nlohmann
// parses the text instead, so the result is always what nlohmann gives.
class FastTreeBuilder {
  public:
    explicit FastTreeBuilder(std::string_view text) : text_(text) {}

    bool build(simdjson::dom::element element, Json& out, std::size_t depth = 0) {
        switch (element.type()) {
            case simdjson::dom::element_type::OBJECT: {
                if (depth + 1 >= kMaxNestingDepth) return false;
                out = Json::object();
                auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
                const simdjson::dom::object object = element.get_object().value_unsafe();
                members.reserve(object.size());
                const bool is_wide = object.size() > kLinearKeySearchLimit;
                std::unordered_set<std::string_view> seen;
                for (const simdjson::dom::key_value_pair member : object) {
                    if (is_wide) {
                        if (!seen.insert(member.key).second) return false;
                    } else {
                        for (const auto& existing : members) {
                            if (existing.first == member.key) return false;
                        }
                    }
                    members.emplace_back(std::string(member.key), nullptr);
                    if (!build(member.value, members.back().second, depth + 1)) return false;
                }
                return true;
            }
            case simdjson::dom::element_type::ARRAY: {
                if (depth + 1 >= kMaxNestingDepth) return false;
                out = Json::array();
                auto& items = out.get_ref<Json::array_t&>();
                const simdjson::dom::array array = element.get_array().value_unsafe();
                items.reserve(array.size());
                for (const simdjson::dom::element item : array) {
                    items.emplace_back();
                    if (!build(item, items.back(), depth + 1)) return false;
                }
                return true;
            }
            case simdjson::dom::element_type::STRING: {
                const std::string_view value = element.get_string().value_unsafe();
                out = std::string(value);
                return true;
            }
            case simdjson::dom::element_type::INT64: {
                const std::int64_t value = element.get_int64().value_unsafe();
                if (value == 0 && has_negative_zero()) return false;
                // nlohmann keeps every integer without a sign as unsigned.
                if (value >= 0) {
                    out = static_cast<Json::number_unsigned_t>(value);
                } else {
                    out = static_cast<Json::number_integer_t>(value);
                }
                return true;
            }
            case simdjson::dom::element_type::UINT64:
                out = static_cast<Json::number_unsigned_t>(element.get_uint64().value_unsafe());
                return true;
            case simdjson::dom::element_type::DOUBLE: {
                const double value = element.get_double().value_unsafe();
                out = value;
                return true;
            }
            case simdjson::dom::element_type::BOOL:
                out = element.get_bool().value_unsafe();
                return true;
            case simdjson::dom::element_type::NULL_VALUE:
                out = nullptr;
                return true;
        }
        return false;
    }

  private:
    static constexpr std::size_t kLinearKeySearchLimit = 16;

    bool has_negative_zero() {
        if (!has_negative_zero_) has_negative_zero_ = may_have_negative_zero(text_);
        return *has_negative_zero_;
    }

    std::string_view text_;
    std::optional<bool> has_negative_zero_;
};

// The tree of `text`, absent where nlohmann must decide (see FastTreeBuilder).
std::optional<Json> fast_parse(std::string_view text) {
    // Larger documents are rare and would keep their buffers on the thread.
    constexpr std::size_t kKeptCapacity = std::size_t{1} << 22;
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    Json result;
    const bool is_built = FastTreeBuilder(text).build(root, result);
    if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
    if (!is_built) return std::nullopt;
    return result;
}

}  // namespace detail

// ---- FastValue ----

namespace {

static_assert(sizeof(simdjson::dom::element) == sizeof(FastValue::Element) &&
                  alignof(simdjson::dom::element) <= alignof(FastValue::Element) &&
                  std::is_trivially_copyable_v<simdjson::dom::element>,
              "a FastValue holds a simdjson element as it is");

simdjson::dom::element element_of(const FastValue::Element& element) {
    simdjson::dom::element out;
    std::memcpy(static_cast<void*>(&out), element.bytes, sizeof(out));
    return out;
}

FastValue fast_value_of(simdjson::dom::element element) {
    FastValue::Element held{};
    std::memcpy(held.bytes, static_cast<const void*>(&element), sizeof(held.bytes));
    return FastValue(held);
}

// Documents nested this deep go to nlohmann, which refuses past kMaxNestingDepth: below it, the
// fast load never meets what nlohmann would refuse for depth.
constexpr std::size_t kFastMaxDepth = kMaxNestingDepth / 2;

}  // namespace

FastValue::Kind FastValue::kind() const {
    switch (element_of(element_).type()) {
        case simdjson::dom::element_type::OBJECT:
            return Kind::OBJECT;
        case simdjson::dom::element_type::ARRAY:
            return Kind::ARRAY;
        case simdjson::dom::element_type::STRING:
            return Kind::STRING;
        case simdjson::dom::element_type::INT64:
            return Kind::INT64;
        case simdjson::dom::element_type::UINT64:
            return Kind::UINT64;
        case simdjson::dom::element_type::DOUBLE:
            return Kind::DOUBLE;
        case simdjson::dom::element_type::BOOL:
            return Kind::BOOL;
        case simdjson::dom::element_type::NULL_VALUE:
            break;
    }
    return Kind::NULL_VALUE;
}

std::string_view FastValue::string() const {
    return element_of(element_).get_string().value_unsafe();
}

std::int64_t FastValue::int64() const {
    return element_of(element_).get_int64().value_unsafe();
}

std::uint64_t FastValue::uint64() const {
    return element_of(element_).get_uint64().value_unsafe();
}

double FastValue::number() const {
    return element_of(element_).get_double().value_unsafe();
}

bool FastValue::boolean() const {
    return element_of(element_).get_bool().value_unsafe();
}

bool FastValue::members(std::vector<FastMember>& out) const {
    const simdjson::dom::object object = element_of(element_).get_object().value_unsafe();
    out.reserve(out.size() + object.size());
    const std::size_t first = out.size();
    const bool is_wide = object.size() > 16;
    std::unordered_set<std::string_view> seen;
    // A narrow object compares a key only with those of its length (by the low bits): most keys
    // of a record differ in length, so most are never compared at all.
    std::uint64_t lengths_seen = 0;
    for (const simdjson::dom::key_value_pair member : object) {
        if (is_wide) {
            if (!seen.insert(member.key).second) return false;
        } else {
            const std::uint64_t length_bit = std::uint64_t{1} << (member.key.size() % 64);
            if ((lengths_seen & length_bit) != 0) {
                for (std::size_t i = first; i < out.size(); ++i) {
                    if (out[i].key == member.key) return false;
                }
            }
            lengths_seen |= length_bit;
        }
        out.push_back({member.key, fast_value_of(member.value)});
    }
    return true;
}

std::optional<FastValue> FastValue::find(std::string_view key) const {
    const simdjson::dom::object object = element_of(element_).get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair member : object) {
        if (member.key == key) return fast_value_of(member.value);
    }
    return std::nullopt;
}

void FastValue::items(std::vector<FastValue>& out) const {
    const simdjson::dom::array array = element_of(element_).get_array().value_unsafe();
    out.reserve(out.size() + array.size());
    for (const simdjson::dom::element item : array) out.push_back(fast_value_of(item));
}

std::optional<Json> FastValue::to_json() const {
    // The document was checked for "-0" before any value of it was handed out.
    Json out;
    if (!detail::FastTreeBuilder({}).build(element_of(element_), out)) return std::nullopt;
    return out;
}

namespace detail {

bool with_fast_document(std::string_view text, void (*load)(const FastValue& root, void* context),
                        void* context) {
    constexpr std::size_t kKeptCapacity = std::size_t{1} << 22;
    // Apart from parse_text's parser: a load through a tree may parse text of its own meanwhile.
    thread_local simdjson::dom::parser parser;
    thread_local bool is_in_use = false;
    if (is_in_use || may_have_negative_zero(text)) return false;
    if (parser.max_depth() != kFastMaxDepth &&
        parser.allocate(text.size(), kFastMaxDepth) != simdjson::SUCCESS)
        return false;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return false;
    struct InUse {
        simdjson::dom::parser& parser;
        InUse(simdjson::dom::parser& held) : parser(held) { is_in_use = true; }
        ~InUse() {
            is_in_use = false;
            if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
        }
    } in_use{parser};
    load(fast_value_of(root), context);
    return true;
}

std::optional<std::string_view> fast_tag_of(const FastValue& value, std::string_view key) {
    std::optional<FastValue> tag = value.find(key);
    if (!tag) tag = value.find(key == "object_type" ? "objectType" : to_camel_case(key));
    if (!tag || tag->kind() != FastValue::Kind::STRING) return std::nullopt;
    return tag->string();
}

}  // namespace detail

Json parse_text(std::string_view text, std::string_view type_name) {
    if (std::optional<Json> fast = detail::fast_parse(text)) return std::move(*fast);
    return detail::parse_text_reference(text, type_name);
}

Json detail::parse_text_reference(std::string_view text, std::string_view type_name) {
    Json result;
    detail::BoundedTreeBuilder builder(result);
    const bool is_ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!is_ok || builder.issue()) {
        ValidationIssue issue = builder.issue().value_or(ValidationIssue{"", "Invalid JSON"});
        throw ValidationError(std::string(type_name), {std::move(issue)});
    }
    return result;
}

namespace leaf {

Json text(std::string_view value) {
    return std::string(value);
}

Json number(double value) {
    return value;
}

const std::string& load_text(const Json& json, LoadContext& context, std::string_view expected) {
    context.expect(json.is_string(), expected, json);
    return json.get_ref<const std::string&>();
}

double load_number(const Json& json, LoadContext& context) {
    context.expect(json.is_number(), "a number", json);
    return json.get<double>();
}

void write_text(TextWriter& out, std::string_view value) {
    out.string(value);
}

void write_plain_text(TextWriter& out, std::string_view prefix, std::string_view suffix) {
    out.raw('"');
    out.raw(prefix);
    out.raw('_');
    out.raw(suffix);
    out.raw('"');
}

void write_number(TextWriter& out, double value) {
    out.number(value);
}

std::optional<std::string_view> fast_text(const FastValue& value) {
    if (value.kind() != FastValue::Kind::STRING) return std::nullopt;
    return value.string();
}

}  // namespace leaf

Json Traits<Timestamp>::dump(const Timestamp& value, const DumpOptions&) {
    return format_iso8601(value);
}

void Traits<Timestamp>::write(TextWriter& out, const Timestamp& value, const DumpOptions&) {
    char text[kIso8601MaxSize + 2];
    text[0] = '"';
    const std::size_t size = format_iso8601_to(text + 1, value);
    text[size + 1] = '"';
    out.raw(std::string_view(text, size + 2));
}

Timestamp Traits<Timestamp>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "an ISO 8601 time", json);
    auto time = parse_iso8601(json.get_ref<const std::string&>());
    if (!time)
        context.fail(fmt::format("Input should be an ISO 8601 time, got '{}'", json.get<std::string>()));
    return *time;
}

std::optional<Timestamp> Traits<Timestamp>::load_fast(const FastValue& value) {
    if (value.kind() != FastValue::Kind::STRING) return std::nullopt;
    return parse_iso8601(value.string());
}

Json Traits<std::filesystem::path>::dump(const std::filesystem::path& value, const DumpOptions&) {
    return value.string();
}

std::filesystem::path Traits<std::filesystem::path>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a path", json);
    return std::filesystem::path(json.get<std::string>());
}

}  // namespace drovanel::json
