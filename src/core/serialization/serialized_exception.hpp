#pragma once

// Exceptions as data, so that they travel inside messages (stored, streamed to the frontend) and can
// be rebuilt as the type they had.
//
//   auto serialized = SerializedException::build(std::current_exception());
//   serialized.as_formatted_traceback();    // Python-style text for the frontend's error block
//   std::exception_ptr again = serialized.construct_instance();   // same type, marked as logged
//
// A type is rebuilt only when registered with the values its constructor takes, in order:
//   register_exception_type<AgentCrashedError, int, json::Json>(
//       "drovanel.agents.AgentCrashedError",
//       [](const AgentCrashedError& e) { return std::tuple(e.exit_code(), e.metadata()); });
//   register_exception_type<ShutdownError>("drovanel.ShutdownError");   // constructed from its text
// Registered arguments are written with the record codec (secrets as their mask); an argument of type
// std::exception_ptr becomes a nested SerializedException. Unregistered types are still serialised
// (under their C++ name, "::" written as ".", with their text as the only argument), but not rebuilt.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/models/json_traits.hpp"
#include "core/models/model.hpp"

namespace drovanel {

// One frame of a stack, as data.
struct FixedTracebackFrame {
    std::string filename;
    std::string name;  // the function
    int lineno = 0;
    bool operator==(const FixedTracebackFrame&) const = default;
};
BOOST_DESCRIBE_STRUCT(FixedTracebackFrame, (), (filename, name, lineno))

// A stack as data, outermost call first. Its dictionary form is {"frames": [{filename, name, lineno}]}.
struct FixedTraceback {
    std::vector<FixedTracebackFrame> frames;
    bool operator==(const FixedTraceback&) const = default;

    static FixedTraceback from_tb(const CapturedStack& stack);
    json::Json as_dict() const;
    json::Json to_dict() const { return as_dict(); }
    static FixedTraceback from_dict(const json::Json& dict);
};
BOOST_DESCRIBE_STRUCT(FixedTraceback, (), (frames))

struct SerializedException;

// One argument of a serialised exception: a nested exception or a JSON value.
class SerializedArg {
  public:
    SerializedArg(json::Json value = nullptr) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    SerializedArg(SerializedException nested);                               // NOLINT: implicit on purpose

    bool is_exception() const { return nested_ != nullptr; }
    const SerializedException& exception() const { return *nested_; }
    const json::Json& value() const { return value_; }
    bool operator==(const SerializedArg& other) const;

  private:
    std::shared_ptr<const SerializedException> nested_;
    json::Json value_;
};

struct ExceptionTypeEntry;

struct SerializedException {
    static constexpr std::string_view required_fields[] = {"exception", "args"};

    std::string exception;  // "drovanel.ExpectedError"; bare for the built-in kinds ("ValueError")
    std::vector<SerializedArg> args;
    json::Json traceback_dict;  // FixedTraceback's dictionary form, or null
    bool was_logged_by_log_exception = false;

    bool operator==(const SerializedException&) const = default;

    // The stack is `traceback` when given, else the exception's own; Error when there is neither.
    static SerializedException build(const std::exception_ptr& eptr,
                                     const std::optional<FixedTraceback>& traceback = std::nullopt);
    // As build, but an exception without a stack of its own (one from outside our error tree) gets
    // the caller's: a handler that records whatever it caught must not fail on such an error.
    static SerializedException build_with_caller_stack(const std::exception_ptr& eptr);

    std::optional<FixedTraceback> traceback() const;
    // Before the last ".", or empty.
    std::string exception_module() const;
    // After the last "." (all of it when there is none).
    std::string exception_type() const;
    // The registered type of that name, or null.
    const ExceptionTypeEntry* exception_class() const;

    // A new exception of the registered type from `args`, marked as already logged. TypeError "Failed to
    // construct exception {class} with args {args}. ..." when the type is unknown or refuses the args.
    std::exception_ptr construct_instance() const;

    // "Traceback (most recent call last):", one `  File "f", line n, in name` line per frame (and the
    // source line when the file is at hand), an empty line, then "{exception}: {args}".
    std::string as_formatted_traceback() const;
};
BOOST_DESCRIBE_STRUCT(SerializedException, (), (exception, args, traceback_dict, was_logged_by_log_exception))

// The name an exception is serialised under.
std::string get_fully_qualified_name_for_error(const std::exception_ptr& eptr);

// Python-style diagnostic text of arguments: "('boom',)", "(3, None, 'a')".
std::string format_args_repr(const std::vector<SerializedArg>& args);

// The registry of exception types by name is in exception_registry.hpp.

namespace json {

template <>
struct Traits<SerializedArg> {
    static Json dump(const SerializedArg& value, const DumpOptions& options);
    static SerializedArg load(const Json& json, LoadContext& context);
};

}  // namespace json
}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::SerializedException);
DROVANEL_DECLARE_JSON(drovanel::FixedTraceback);
