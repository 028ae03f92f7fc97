#include "core/serialization/serialized_exception.hpp"

#include <deque>
#include <fstream>
#include <mutex>

#include "core/models/json.hpp"
#include "core/serialization/exception_registry.hpp"
#include "core/utils/text.hpp"

DROVANEL_DEFINE_JSON(drovanel::SerializedException);
DROVANEL_DEFINE_JSON(drovanel::FixedTraceback);

namespace drovanel {
namespace serialized_exception_detail {

class ExceptionRegistry {
  public:
    ExceptionRegistry() = default;

    void add(ExceptionTypeEntry entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }

    // The latest registration wins.
    template <class Match>
    const ExceptionTypeEntry* find(Match&& match) const {
        const std::lock_guard lock(mutex_);
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (match(*it)) return &*it;
        }
        return nullptr;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<ExceptionTypeEntry> entries_;  // stable addresses: entries are handed out
};

// Our types that stand for the platform's built-in errors keep the bare name.
void add_builtin_types(ExceptionRegistry& registry) {
    registry.add(make_exception_type_entry<Error>("Exception"));
    registry.add(make_exception_type_entry<ValueError>("ValueError"));
    registry.add(make_exception_type_entry<TypeError>("TypeError"));
    registry.add(make_exception_type_entry<KeyboardInterrupt>("KeyboardInterrupt"));
    registry.add(make_exception_type_entry<SystemExit, int>(
        "SystemExit", std::function<std::tuple<int>(const SystemExit&)>(
                          [](const SystemExit& e) { return std::tuple<int>(e.exit_code()); })));
    registry.add(make_exception_type_entry<TelvoRuntimeException>("drovanel.TelvoRuntimeException"));
    registry.add(make_exception_type_entry<TelvoError>("drovanel.TelvoError"));
    registry.add(make_exception_type_entry<ExpectedError>("drovanel.ExpectedError"));
}

ExceptionRegistry& registry() {
    static auto* instance = [] {
        auto* created = new ExceptionRegistry();  // never destroyed: looked up from any thread at exit
        add_builtin_types(*created);
        return created;
    }();
    return *instance;
}

const std::type_info* dynamic_type(const std::exception_ptr& eptr) {
    if (const auto* base = exception_cast<BaseException>(eptr)) return &typeid(*base);
    if (const auto* standard = exception_cast<std::exception>(eptr)) return &typeid(*standard);
    return exception_type(eptr);
}

std::string dotted(std::string name) {
    for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) {
        name.replace(at, 2, ".");
    }
    return name;
}

SerializedArg to_arg(const std::exception_ptr& eptr, const std::optional<FixedTraceback>& traceback) {
    return SerializedException::build(eptr, traceback);
}

std::exception_ptr construct_nested(const SerializedArg& arg) {
    if (!arg.is_exception()) throw TypeError("expected an exception, got a value");
    return arg.exception().construct_instance();
}

std::string json_repr(const json::Json& value) {
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_string()) return quoted_literal(value.get_ref<const std::string&>());
    if (value.is_array()) {
        std::string out = "(";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            out += json_repr(value[i]);
        }
        return out + (value.size() == 1 ? ",)" : ")");
    }
    if (value.is_object()) {
        std::string out = "{";
        bool is_first = true;
        for (const auto& [key, item] : value.items()) {
            if (!is_first) out += ", ";
            is_first = false;
            out += quoted_literal(key) + ": " + json_repr(item);
        }
        return out + "}";
    }
    return value.dump();
}

std::string arg_repr(const SerializedArg& arg) {
    if (!arg.is_exception()) return json_repr(arg.value());
    const auto& nested = arg.exception();
    return fmt::format("SerializedException(exception={}, args={})", quoted_literal(nested.exception),
                       format_args_repr(nested.args));
}

std::string source_line(const std::string& file, int line) {
    if (file.empty() || line <= 0) return {};
    std::ifstream in(file);
    std::string text;
    for (int i = 0; i < line && std::getline(in, text); ++i) {
    }
    if (!in) return {};
    const auto start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace serialized_exception_detail

FixedTraceback FixedTraceback::from_tb(const CapturedStack& stack) {
    FixedTraceback traceback;
    for (auto& frame : stack.resolve()) {
        traceback.frames.push_back({std::move(frame.file), std::move(frame.function), frame.line});
    }
    return traceback;
}

json::Json FixedTraceback::as_dict() const {
    return model_dump(*this);
}

FixedTraceback FixedTraceback::from_dict(const json::Json& dict) {
    return model_load<FixedTraceback>(dict);
}

SerializedArg::SerializedArg(SerializedException nested)
    : nested_(std::make_shared<const SerializedException>(std::move(nested))) {}

bool SerializedArg::operator==(const SerializedArg& other) const {
    if (is_exception() != other.is_exception()) return false;
    return is_exception() ? *nested_ == *other.nested_ : value_ == other.value_;
}

void register_exception_type(ExceptionTypeEntry entry) {
    serialized_exception_detail::registry().add(std::move(entry));
}

const ExceptionTypeEntry* find_exception_type(std::string_view qualified_name) {
    return serialized_exception_detail::registry().find(
        [&](const ExceptionTypeEntry& entry) { return entry.qualified_name == qualified_name; });
}

const ExceptionTypeEntry* find_exception_type(const std::type_info& type) {
    return serialized_exception_detail::registry().find(
        [&](const ExceptionTypeEntry& entry) { return entry.type != nullptr && *entry.type == type; });
}

std::string get_fully_qualified_name_for_error(const std::exception_ptr& eptr) {
    const auto* type = serialized_exception_detail::dynamic_type(eptr);
    if (type == nullptr) return "None";
    if (const auto* entry = find_exception_type(*type)) return entry->qualified_name;
    return serialized_exception_detail::dotted(demangled_name(*type));
}

std::string format_args_repr(const std::vector<SerializedArg>& args) {
    std::string out = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += serialized_exception_detail::arg_repr(args[i]);
    }
    return out + (args.size() == 1 ? ",)" : ")");
}

SerializedException SerializedException::build_with_caller_stack(const std::exception_ptr& eptr) {
    if (const auto* own = exception_stack(eptr); own && !own->is_empty()) return build(eptr);
    return build(eptr, FixedTraceback::from_tb(CapturedStack::capture(1)));
}

SerializedException SerializedException::build(const std::exception_ptr& eptr,
                                               const std::optional<FixedTraceback>& traceback) {
    std::optional<FixedTraceback> stack = traceback;
    if (!stack) {
        if (const auto* own = exception_stack(eptr); own && !own->is_empty())
            stack = FixedTraceback::from_tb(*own);
    }
    if (!stack) throw Error("No traceback deriveable or as a concrete argument!");

    SerializedException result;
    result.exception = get_fully_qualified_name_for_error(eptr);
    const auto* type = serialized_exception_detail::dynamic_type(eptr);
    if (const auto* entry = type ? find_exception_type(*type) : nullptr) {
        result.args = entry->arguments_of(eptr, stack);
    } else {
        result.args.emplace_back(json::Json(exception_text(eptr)));
    }
    result.traceback_dict = stack->as_dict();
    const auto* base = exception_cast<BaseException>(eptr);
    result.was_logged_by_log_exception = base != nullptr && base->was_logged_by_log_exception();
    return result;
}

std::optional<FixedTraceback> SerializedException::traceback() const {
    if (traceback_dict.is_null()) return std::nullopt;
    return FixedTraceback::from_dict(traceback_dict);
}

std::string SerializedException::exception_module() const {
    const auto dot = exception.rfind('.');
    return dot == std::string::npos ? std::string() : exception.substr(0, dot);
}

std::string SerializedException::exception_type() const {
    const auto dot = exception.rfind('.');
    return dot == std::string::npos ? exception : exception.substr(dot + 1);
}

const ExceptionTypeEntry* SerializedException::exception_class() const {
    return find_exception_type(exception);
}

std::exception_ptr SerializedException::construct_instance() const {
    const auto* entry = exception_class();
    std::exception_ptr result;
    try {
        if (entry == nullptr) throw TypeError("unknown exception type");
        result = entry->construct(args);
    } catch (const std::exception&) {
        throw TypeError(
            fmt::format("Failed to construct exception {} with args {}. Ensure that the exception class is "
                        "serializable and can be constructed with the provided args.",
                        entry ? entry->qualified_name : "None", format_args_repr(args)),
            std::current_exception());
    }
    if (const auto* base = exception_cast<BaseException>(result)) base->mark_logged();
    return result;
}

std::string SerializedException::as_formatted_traceback() const {
    std::string text = "Traceback (most recent call last):\n";
    if (const auto stack = traceback()) {
        for (const auto& frame : stack->frames) {
            text += fmt::format("  File \"{}\", line {}, in {}\n", frame.filename, frame.lineno, frame.name);
            if (auto line = serialized_exception_detail::source_line(frame.filename, frame.lineno);
                !line.empty()) {
                text += fmt::format("    {}\n", line);
            }
        }
    }
    text += '\n';
    text += fmt::format("{}: {}", exception, format_args_repr(args));
    return text;
}

namespace json {

Json Traits<SerializedArg>::dump(const SerializedArg& value, const DumpOptions& options) {
    return value.is_exception() ? dump_value(value.exception(), options) : value.value();
}

SerializedArg Traits<SerializedArg>::load(const Json& json, LoadContext& context) {
    // An object that has the shape of a serialised exception is one; anything else is a plain value.
    if (json.is_object() && (json.contains("exception") && json["exception"].is_string()) &&
        json.contains("args")) {
        try {
            return SerializedArg(load_value<SerializedException>(json, context));
        } catch (const ValidationError&) {
        }
    }
    return SerializedArg(json);
}

}  // namespace json
}  // namespace drovanel
