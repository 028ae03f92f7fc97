#include "core/errors/errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <variant>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>

// libbacktrace, as Boost.Stacktrace's library carries it (its header is GCC's private one).
// libbacktrace's own names.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* message, int error_number);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename, int line,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symbol_name,
                                            std::uintptr_t symbol_value, std::uintptr_t symbol_size);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback on_error,
                                        void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback on_error, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t address, backtrace_syminfo_callback callback,
                      backtrace_error_callback on_error, void* data);
}
// NOLINTEND(readability-identifier-naming)

namespace drovanel {
namespace errors_detail {

constexpr std::size_t kMaxCapturedFrames = 128;
constexpr int kMaxCauseDepth = 32;

std::atomic<std::uint64_t> g_resolution_count{0};

// "ns::Type<A>::Type(int)" -> true: a constructor frame, noise at the inner end of a stack.
bool is_constructor_frame(std::string_view name) {
    if (const auto paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
    const auto last = name.rfind("::");
    if (last == std::string_view::npos) return false;
    const auto method = name.substr(last + 2);
    auto owner = name.substr(0, last);
    if (!owner.empty() && owner.back() == '>') {
        // Drop the template arguments of the owning class.
        int depth = 0;
        std::size_t i = owner.size();
        while (i > 0) {
            --i;
            if (owner[i] == '>') ++depth;
            if (owner[i] == '<' && --depth == 0) break;
        }
        owner = owner.substr(0, i);
    }
    const auto owner_start = owner.rfind("::");
    const auto owner_name = owner_start == std::string_view::npos ? owner : owner.substr(owner_start + 2);
    return !method.empty() && method == owner_name;
}

// Our functions are snake_case and our types CamelCase, so a frame of ours whose last name starts
// with a capital is a constructor (an inherited one, "ValueError::Error", included).
// (Test bodies, "TestBody", and lambdas are the exceptions to that naming.)
bool is_our_constructor_frame(std::string_view name) {
    if (!name.starts_with("drovanel::") || name.find("{lambda") != std::string_view::npos) return false;
    if (const auto paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
    const auto last = name.rfind("::");
    if (last == std::string_view::npos || last + 2 >= name.size()) return false;
    const auto method = name.substr(last + 2);
    return method != "TestBody" && method.front() >= 'A' && method.front() <= 'Z';
}

bool is_capture_frame(std::string_view name) {
    return name.find("drovanel::CapturedStack::capture") != std::string_view::npos ||
           name.find("boost::stacktrace::") != std::string_view::npos || is_constructor_frame(name) ||
           is_our_constructor_frame(name);
}

void append_traceback(std::string& text, const std::exception_ptr& eptr, int depth);

// Resolves addresses through one libbacktrace state for the whole process. Boost.Stacktrace keeps a
// state per thread and never frees it (tens of MB of debug information each), so every thread that
// formatted a stack kept that memory for good. libbacktrace's own thread-safe mode is not safe from
// a shared library either, so one lock serialises the resolutions.
class SymbolResolver {
  public:
    static SymbolResolver& instance() {
        // Never destroyed: a thread may format a stack while the process exits.
        static auto* resolver = new SymbolResolver();
        return *resolver;
    }

    StackFrame resolve(const void* address) {
        Found found;
        {
            std::lock_guard lock(mutex_);
            if (state_ != nullptr) {
                const auto pc = reinterpret_cast<std::uintptr_t>(address);
                backtrace_pcinfo(state_, pc, on_line_info, on_error, &found);
                // The symbol table names the outermost function in full; line tables alone (-g1)
                // may hold only its short name ("capture" for CapturedStack::capture).
                backtrace_syminfo(state_, pc, on_symbol, on_error, &found);
            }
        }
        // The dynamic symbol table names exported functions better than the debug information.
        Dl_info info{};
        if (::dladdr(const_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
            found.function = info.dli_sname;
        }
        if (!found.function.empty()) {
            found.function = boost::core::demangle(found.function.c_str());
        }
        return {std::move(found.file), std::move(found.function), found.line};
    }

  private:
    struct Found {
        std::string file;
        std::string function;
        int line = 0;
    };

    SymbolResolver() : state_(backtrace_create_state(nullptr, 0, on_error, nullptr)) {}

    // Called once per inlined level, the outermost last: the last call wins, as in Boost.Stacktrace.
    static int on_line_info(void* data, std::uintptr_t /*pc*/, const char* filename, int line,
                            const char* function) {
        auto& found = *static_cast<Found*>(data);
        if (filename != nullptr) found.file = filename;
        if (function != nullptr) found.function = function;
        found.line = line;
        return 0;
    }
    static void on_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol_name,
                          std::uintptr_t /*value*/, std::uintptr_t /*size*/) {
        if (symbol_name != nullptr) static_cast<Found*>(data)->function = symbol_name;
    }
    static void on_error(void* /*data*/, const char* /*message*/, int /*error_number*/) {}

    std::mutex mutex_;
    backtrace_state* state_;
};

}  // namespace errors_detail

CapturedStack CapturedStack::capture(std::size_t skip) {
    CapturedStack stack;
    const boost::stacktrace::stacktrace trace(skip, errors_detail::kMaxCapturedFrames);
    std::vector<const void*> frames;
    frames.reserve(trace.size());
    for (const auto& frame : trace) frames.push_back(frame.address());
    stack.frames_ = std::make_shared<const std::vector<const void*>>(std::move(frames));
    return stack;
}

std::vector<StackFrame> CapturedStack::resolve() const {
    std::vector<StackFrame> resolved;
    if (!frames_) return resolved;
    errors_detail::g_resolution_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t inner = 0;
    // Frames of the capture and of the exception's constructors say nothing about the failure.
    auto& resolver = errors_detail::SymbolResolver::instance();
    std::vector<StackFrame> frames;
    frames.reserve(frames_->size());
    for (const void* address : *frames_) frames.push_back(resolver.resolve(address));
    while (inner < frames.size() && errors_detail::is_capture_frame(frames[inner].function)) {
        ++inner;
    }
    for (std::size_t i = frames.size(); i > inner; --i) {
        resolved.push_back(std::move(frames[i - 1]));
    }
    return resolved;
}

std::string CapturedStack::format() const {
    std::string text;
    for (const auto& frame : resolve()) {
        text += fmt::format("  File \"{}\", line {}, in {}\n", frame.file.empty() ? "?" : frame.file,
                            frame.line, frame.function.empty() ? "?" : frame.function);
    }
    return text;
}

DeferredText CapturedStack::format_when_read() const {
    if (is_empty()) return {};
    return DeferredText::deferred([stack = *this] { return stack.format(); });
}

std::uint64_t CapturedStack::resolution_count() noexcept {
    return errors_detail::g_resolution_count.load(std::memory_order_relaxed);
}

BaseException::BaseException() : stack_(CapturedStack::capture()) {}

BaseException::BaseException(std::exception_ptr cause)
    : cause_(std::move(cause)), stack_(CapturedStack::capture()) {}

std::exception_ptr make_exception_group(std::string message, std::vector<std::exception_ptr> exceptions) {
    bool is_ordinary = true;
    for (const auto& e : exceptions)
        is_ordinary = is_ordinary && exception_cast<std::exception>(e) != nullptr;
    if (is_ordinary) return std::make_exception_ptr(ExceptionGroup(message, std::move(exceptions)));
    return std::make_exception_ptr(BaseExceptionGroup(std::move(message), std::move(exceptions)));
}

std::string_view to_string(ExceptionPriority priority) {
    switch (priority) {
        case ExceptionPriority::LOW_PRIORITY:
            return "LOW_PRIORITY";
        case ExceptionPriority::MEDIUM_PRIORITY:
            return "MEDIUM_PRIORITY";
        case ExceptionPriority::HIGH_PRIORITY:
            return "HIGH_PRIORITY";
    }
    return "ERROR";
}

std::string demangled_name(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) return type.name();
    std::string result(name);
    std::free(name);
    return result;
}

const std::type_info* exception_type(const std::exception_ptr& eptr) noexcept {
    return eptr ? eptr.__cxa_exception_type() : nullptr;
}

std::string exception_type_name(const std::exception_ptr& eptr) {
    if (!eptr) return {};
    // The dynamic type: a std::exception caught through a base reference names its real class.
    if (const auto* base = exception_cast<BaseException>(eptr)) return demangled_name(typeid(*base));
    if (const auto* standard = exception_cast<std::exception>(eptr)) return demangled_name(typeid(*standard));
    const auto* type = exception_type(eptr);
    return type ? demangled_name(*type) : std::string("unknown");
}

std::string exception_text(const std::exception_ptr& eptr) {
    if (const auto* base = exception_cast<BaseException>(eptr)) return base->message();
    if (const auto* standard = exception_cast<std::exception>(eptr)) return standard->what();
    return {};
}

const CapturedStack* exception_stack(const std::exception_ptr& eptr) noexcept {
    const auto* base = exception_cast<BaseException>(eptr);
    return base ? &base->stack() : nullptr;
}

namespace errors_detail {

struct ExceptionView {
    const BaseException* base = nullptr;
    const std::exception* standard = nullptr;
    std::string type;
};

ExceptionView view_of(const std::exception_ptr& eptr) {
    return {exception_cast<BaseException>(eptr), exception_cast<std::exception>(eptr),
            exception_type_name(eptr)};
}

// A traceback as texts and the stacks between them: taken while the exception is in hand, made
// text (its stacks resolved) only when read.
class TracebackParts {
  public:
    std::string& text() {
        if (parts_.empty() || !std::holds_alternative<std::string>(parts_.back()))
            parts_.emplace_back(std::string());
        return std::get<std::string>(parts_.back());
    }
    void add(const CapturedStack& stack) { parts_.emplace_back(stack); }
    bool has_stacks() const {
        return parts_.size() > 1 || (parts_.size() == 1 && !std::holds_alternative<std::string>(parts_[0]));
    }

    std::string format() const {
        std::string out;
        for (const auto& part : parts_) {
            if (const auto* text = std::get_if<std::string>(&part)) {
                out += *text;
            } else {
                out += std::get<CapturedStack>(part).format();
            }
        }
        return out;
    }

  private:
    std::vector<std::variant<std::string, CapturedStack>> parts_;
};

void append_view(TracebackParts& parts, const ExceptionView& view, int depth) {
    const auto* base = view.base;
    if (base && base->cause() && depth < kMaxCauseDepth) {
        append_view(parts, view_of(base->cause()), depth + 1);
        parts.text() += "\nThe above exception was the direct cause of the following exception:\n\n";
    }
    if (base && !base->stack().is_empty()) {
        parts.text() += "Traceback (most recent call last):\n";
        parts.add(base->stack());
    }
    const std::string message = base ? base->message() : view.standard ? view.standard->what() : "";
    auto& text = parts.text();
    text += message.empty() ? view.type : fmt::format("{}: {}", view.type, message);
    text += '\n';
    if (const auto* group = dynamic_cast<const BaseExceptionGroup*>(base); group && depth < kMaxCauseDepth) {
        const auto& members = group->exceptions();
        for (std::size_t i = 0; i < members.size(); ++i) {
            parts.text() +=
                fmt::format("+---------------- {} of {} ----------------\n", i + 1, members.size());
            append_view(parts, view_of(members[i]), depth + 1);
        }
    }
}

// Ends with the line "type: text", so never empty, as a deferred text must be.
DeferredText traceback_when_read(TracebackParts parts) {
    if (!parts.has_stacks()) return parts.format();
    return DeferredText::deferred([parts = std::move(parts)] { return parts.format(); });
}

void append_traceback(std::string& text, const std::exception_ptr& eptr, int depth) {
    TracebackParts parts;
    append_view(parts, view_of(eptr), depth);
    text += parts.format();
}

}  // namespace errors_detail

std::string format_exception(const std::exception_ptr& eptr) {
    std::string text;
    if (eptr) errors_detail::append_traceback(text, eptr, 0);
    return text;
}

ExceptionInfo describe_exception(const std::exception_ptr& eptr) {
    errors_detail::TracebackParts parts;
    if (eptr) errors_detail::append_view(parts, errors_detail::view_of(eptr), 0);
    return {exception_type_name(eptr), exception_text(eptr),
            errors_detail::traceback_when_read(std::move(parts))};
}

ExceptionInfo describe_exception(const BaseException* base, const std::exception* standard,
                                 const std::type_info& type) {
    errors_detail::ExceptionView view{base, standard, demangled_name(type)};
    errors_detail::TracebackParts parts;
    errors_detail::append_view(parts, view, 0);
    const std::string message = base ? base->message() : standard ? standard->what() : "";
    return {view.type, message, errors_detail::traceback_when_read(std::move(parts))};
}

}  // namespace drovanel
