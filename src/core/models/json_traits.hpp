#pragma once

// The extension point of the record codec. Leaf types that are not records (ids, secrets, paths,
// times...) specialise `json::Traits<T>`; records need no code of their own (see json.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

namespace json {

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

// Specialise for a leaf type:
//   static Json dump(const T& value, const DumpOptions& options);
//   static T load(const Json& json, LoadContext& context);   // context.fail(...) on bad input
template <class T, class Enable = void>
struct Traits;

}  // namespace json
}  // namespace drovanel
