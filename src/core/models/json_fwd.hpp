#pragma once

// The record codec as a header that declares records needs it: the JSON type, the options, the
// extension point and the declarations of the codec's entry points, without nlohmann's parser and
// serialiser. Only a .cpp that defines a codec (DROVANEL_DEFINE_JSON) or works with JSON values
// includes the full codec (json.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/errors.hpp"

namespace drovanel {

// One failing value of a validation: where it is (field names and list indices) and why.
struct ValidationIssue {
    std::string location;  // "outer.items[2].name"; empty for the value itself
    std::string message;
};

// A value did not validate as its type. Names every failing field; a record is never half-built.
class ValidationError : public ValueError {
  public:
    ValidationError(std::string type_name, std::vector<ValidationIssue> issues);

    const std::string& type_name() const { return type_name_; }
    const std::vector<ValidationIssue>& issues() const { return issues_; }

  private:
    std::string type_name_;
    std::vector<ValidationIssue> issues_;
};

}  // namespace drovanel

namespace drovanel::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
    bool is_camel_case = false;
    // Secrets are written as their mask unless a writer asks for the real value.
    bool is_secret_revealed = false;
};

// Where a load is inside the input, so that failures name the field path.
class LoadContext {
  public:
    explicit LoadContext(std::string_view type_name) : type_name_(type_name) {}

    std::string_view type_name() const { return type_name_; }
    std::string location() const;

    // Throws a ValidationError for the current location.
    [[noreturn]] void fail(std::string message) const;
    // Throws when `json` is not of the expected JSON type ("string", "integer", "object"...).
    void expect(bool is_ok, std::string_view expected, const Json& json) const;

    // RAII step into a field or list element.
    class Step {
      public:
        Step(LoadContext& context, std::variant<std::string_view, std::size_t> segment) : context_(context) {
            context_.path_.push_back(segment);
        }
        ~Step() { context_.path_.pop_back(); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

      private:
        LoadContext& context_;
    };

  private:
    std::string type_name_;
    std::vector<std::variant<std::string_view, std::size_t>> path_;
};

// Compact text being written straight from values (see json.hpp).
class TextWriter;

// A value of a document parsed by simdjson, from which records load without a tree (json.hpp).
class FastValue;

// Specialise for a leaf type:
//   static Json dump(const T& value, const DumpOptions& options);
//   static T load(const Json& json, LoadContext& context);   // context.fail(...) on bad input
// and, where the type is written often, the direct text form:
//   static void write(TextWriter& out, const T& value, const DumpOptions& options);
// and, where many are read at once, a load from the fast parser's values that gives exactly what
// `load` gives and absent wherever `load` would fail or it cannot tell:
//   static std::optional<T> load_fast(const FastValue& value);
template <class T, class Enable = void>
struct Traits;

template <class T>
Json dump_value(const T& value, const DumpOptions& options);

namespace leaf {

// Json as a type that depends on T: a template leaf trait in a light header returns `JsonOf<T>`,
// so that Json need only be complete where the trait is used.
template <class T>
struct JsonOfType {
    using type = Json;
};
template <class T>
using JsonOf = typename JsonOfType<T>::type;

// Non-template pieces through which traits in light headers reach the JSON type.
Json text(std::string_view value);
Json number(double value);
// The string `json` holds; a validation failure saying `expected` when it holds another type.
const std::string& load_text(const Json& json, LoadContext& context, std::string_view expected);
double load_number(const Json& json, LoadContext& context);
void write_text(TextWriter& out, std::string_view value);
// The string "<prefix>_<suffix>", whose parts need no escape (an id's tag and suffix).
void write_plain_text(TextWriter& out, std::string_view prefix, std::string_view suffix);
// The string `value` holds; absent when it holds another type.
std::optional<std::string_view> fast_text(const FastValue& value);
void write_number(TextWriter& out, double value);

}  // namespace leaf

// Compact one-line text; invalid UTF-8 in strings is replaced, never an error.
std::string to_text(const Json& json);
// Parses JSON text. Malformed text, a number beyond its type's range or nesting deeper than
// kMaxNestingDepth (json.hpp) is a ValidationError for `type_name` located where the input fails.
Json parse_text(std::string_view text, std::string_view type_name);

template <class T>
void write_value(TextWriter& out, const T& value, const DumpOptions& options);

template <class T>
T load_value(const Json& json, LoadContext& context);

// What load_value gives, from the fast parser's value; absent where it would fail or cannot tell.
template <class T>
std::optional<T> load_fast(const FastValue& value);

namespace detail {
// load_fast into a value already in place (json.hpp); instantiated with the rest of T's codec.
template <class T>
bool load_fast_into(const FastValue& value, T& out);
}  // namespace detail

}  // namespace drovanel::json

#define DROVANEL_JSON_INSTANTIATION_(prefix, T)                                                        \
    prefix template ::drovanel::json::Json drovanel::json::dump_value<T>(                              \
        const T&, const ::drovanel::json::DumpOptions&);                                               \
    prefix template void drovanel::json::write_value<T>(::drovanel::json::TextWriter&, const T&,       \
                                                        const ::drovanel::json::DumpOptions&);         \
    prefix template T drovanel::json::load_value<T>(const ::drovanel::json::Json&,                     \
                                                    ::drovanel::json::LoadContext&);                   \
    prefix template std::optional<T> drovanel::json::load_fast<T>(const ::drovanel::json::FastValue&); \
    prefix template bool drovanel::json::detail::load_fast_into<T>(const ::drovanel::json::FastValue&, T&)

// In the header that declares T: its codec is compiled once, in the .cpp that defines it.
#define DROVANEL_DECLARE_JSON(T) DROVANEL_JSON_INSTANTIATION_(extern, T)
#define DROVANEL_DEFINE_JSON(T) DROVANEL_JSON_INSTANTIATION_(, T)
