#pragma once

// The structured logger of the whole program.
//
// Logging (source file, function and line of the caller are recorded automatically):
//   log::info("Started {} in {:.2f} s", name, seconds);     // `{}` placeholders, checked at compile time
//   log::info("text {taken} as it is");                      // no arguments: the text is literal
//   log::info(fmt::runtime(text), x);                        // a format text known only at run time
//   log::warning("Failed to parse JSON: {line}", fmt::arg("line", line));
//                                                            // named arguments also become context fields
//   log::trace / debug / detail / info / success / warning / error / critical
//   log::log(log::kHighPriority, "...", ...);                 // any level
//
// Context fields (per thread; copied to another thread only on purpose):
//   log::BindContext bound{{"task_id", task_id}, {"log_type", "command_log"}};   // RAII
//   auto snapshot = log::snapshot_context();                // on the owning thread
//   log::RestoreContext restored(snapshot);                  // on the other thread, RAII
//
// Sinks: `log::add_sink(std::make_shared<MySink>(), log::kDebug.no)` returns an id for
// `log::remove_sink`. A coloured console sink on standard error at DEBUG is installed from the
// start under `kDefaultConsoleSinkId`. Each sink is called by one thread at a time.
//
// Sections: `log::section("Building image", [&] { ... })` logs "# Start: ...", then
// "# Done: ... (took 1.23 seconds)" or the failed/cancelled line; nesting adds "#".
//
// Levels: TRACE 5, DEBUG 10, DETAIL 15, INFO 20, SUCCESS 25, WARNING 30, LOW_PRIORITY 37,
// MEDIUM_PRIORITY 38, HIGH_PRIORITY 39, ERROR 40, CRITICAL 50.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel::log {

// ---------------------------------------------------------------------------------------------
// Levels

struct Level {
    int no = 0;
    std::string_view name;  // static storage: a literal or a registered name
};

inline constexpr Level kTrace{5, "TRACE"};
inline constexpr Level kDebug{10, "DEBUG"};
inline constexpr Level kDetail{15, "DETAIL"};
inline constexpr Level kInfo{20, "INFO"};
inline constexpr Level kSuccess{25, "SUCCESS"};
inline constexpr Level kWarning{30, "WARNING"};
inline constexpr Level kLowPriority{kLowPriorityLevel, "LOW_PRIORITY"};
inline constexpr Level kMediumPriority{kMediumPriorityLevel, "MEDIUM_PRIORITY"};
inline constexpr Level kHighPriority{kHighPriorityLevel, "HIGH_PRIORITY"};
inline constexpr Level kError{40, "ERROR"};
inline constexpr Level kCritical{50, "CRITICAL"};

inline constexpr int kDetailLevel = 15;
inline constexpr std::string_view kTraceName = "TRACE";
inline constexpr std::string_view kDetailName = "DETAIL";

constexpr Level priority_level(ExceptionPriority priority) {
    switch (priority) {
        case ExceptionPriority::LOW_PRIORITY:
            return kLowPriority;
        case ExceptionPriority::MEDIUM_PRIORITY:
            return kMediumPriority;
        case ExceptionPriority::HIGH_PRIORITY:
            return kHighPriority;
    }
    return kError;
}

// A console colour: the terminal escape sequence that starts it.
struct Colour {
    static Colour rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    static Colour ansi(int code);  // 31 red, 33 yellow, 36 cyan...

    std::string escape;
};

// Registers DETAIL and the three exception priorities (with their colours), then the additional
// levels without colour. A name the logger knows keeps its number. Safe to call again.
void ensure_core_log_levels_configured(
    const std::optional<std::vector<std::pair<std::string, int>>>& additional_log_levels = std::nullopt);
// Adds one level; a known name keeps its number. Fails with ValueError for an empty name or a
// negative number.
void register_level(std::string_view name, int no, std::optional<Colour> colour = std::nullopt);
// The registered level of that name; ValueError when unknown. The standard seven are always known.
Level level_by_name(std::string_view name);
std::optional<Level> find_level(std::string_view name);
std::optional<Colour> level_colour(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Records

struct Field;
using FieldList = std::vector<Field>;
// A context value; nested objects (such as the `section` record) are shared field lists.
using Value =
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, std::shared_ptr<const FieldList>>;

template <class T>
Value to_value(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, FieldList>) {
        return std::make_shared<const FieldList>(value);
    } else if constexpr (std::is_same_v<T, std::shared_ptr<const FieldList>>) {
        return value;
    } else {
        return fmt::format("{}", value);
    }
}

struct Field {
    template <class T>
    Field(std::string field_name, const T& field_value)
        : name(std::move(field_name)), value(to_value(field_value)) {}
    Field(std::string field_name, const char* field_value)
        : name(std::move(field_name)), value(std::string(field_value)) {}

    std::string name;
    Value value;
};

// The value as text: strings as they are, numbers and booleans as JSON would write them.
std::string to_text(const Value& value);

struct SourceLocation {
    const char* file = "";
    const char* function = "";
    int line = 0;
};

struct Record {
    Level level;
    // Placeholders filled. A logged exception's stacks (here and in `exception`) are resolved when
    // a sink or reader first reads the text.
    DeferredText message;
    SourceLocation location;
    std::chrono::system_clock::time_point time;
    std::chrono::nanoseconds elapsed{0};  // since the program started
    FieldList extra;                      // defaults, bound context, then the call's named arguments
    std::optional<ExceptionInfo> exception;
    std::uint64_t thread_id = 0;
    std::string thread_name;
    std::int64_t process_id = 0;

    const Value* field(std::string_view name) const;
    // The field as text, or empty when absent.
    std::string field_text(std::string_view name) const;
};

// ---------------------------------------------------------------------------------------------
// Sinks

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

using SinkId = std::uint64_t;
inline constexpr SinkId kDefaultConsoleSinkId = 1;

SinkId add_sink(std::shared_ptr<Sink> sink, int min_level = kTrace.no);
// False when no sink has that id.
bool remove_sink(SinkId id);
// Puts another sink in the place of that id's, keeping the id and the level; false when none has it.
bool replace_sink(SinkId id, std::shared_ptr<Sink> sink);
// Gives that id's sink another lowest level; false when no sink has that id.
bool set_sink_level(SinkId id, int min_level);
// Runs on every record before any sink sees it (the logging set-up installs one).
void set_patcher(std::function<void(Record&)> patcher);
// Fields every record starts with.
void set_default_fields(FieldList fields);
// Whether any sink takes records of this level.
bool is_enabled(int level_no);

// "HH:mm:ss.SSS |LEVEL  | <full_location><formatted_context>:<route> - <message>", then the
// exception's traceback on the following lines when there is one. No final line break.
std::string format_text(const Record& record, bool is_coloured);

// Writes `format_text` lines to a stream; coloured when the stream is a terminal unless told.
class ConsoleSink : public Sink {
  public:
    explicit ConsoleSink(std::FILE* stream = stderr, std::optional<bool> is_coloured = std::nullopt);
    void write(const Record& record) override;

  private:
    std::FILE* stream_;
    bool is_coloured_;
};

// ---------------------------------------------------------------------------------------------
// Locations

inline constexpr std::size_t kLocationWidth = 60;
inline constexpr std::size_t kTaskIdMessageWidth = 16;

// The record's location in exactly 60 columns: its bound `full_location`, else the source path
// (relative to the working folder when under it), ":", line, ":", function; leading path
// components dropped while too long, then the last 60 characters, padded on the left.
std::string fix_full_location(const Record& record);
// The first 16 characters, padded on the left to 16.
std::string format_task_id(std::string_view async_task_id);

// ---------------------------------------------------------------------------------------------
// Threads

// Names the calling thread in log records, in full; the system (ps, top, debuggers) gets its
// first 15 bytes, all it keeps. A thread never named here is known by the system's name.
void set_thread_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Context binding

// Binds fields on this thread until destroyed; inner bindings win over outer ones of the same name.
class BindContext {
  public:
    BindContext(std::initializer_list<Field> fields);
    explicit BindContext(FieldList fields);
    ~BindContext();
    BindContext(const BindContext&) = delete;
    BindContext& operator=(const BindContext&) = delete;

  private:
    std::size_t previous_size_;
};

// The fields bound on this thread, for hand-over to another thread.
FieldList snapshot_context();

// Replaces this thread's bound fields with a snapshot until destroyed.
class RestoreContext {
  public:
    explicit RestoreContext(FieldList snapshot);
    ~RestoreContext();
    RestoreContext(const RestoreContext&) = delete;
    RestoreContext& operator=(const RestoreContext&) = delete;

  private:
    FieldList saved_;
};

// ---------------------------------------------------------------------------------------------
// Format texts with the caller's location

// A compile-time checked format text; converts from a literal (or `fmt::runtime(text)`) and records
// where the call was written.
template <class... Args>
struct FormatString {
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatString(const S& text, const char* file = __builtin_FILE(),
                           const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : format(text), location{file, function, line} {}
    FormatString(fmt::basic_runtime<char> text, const char* file = __builtin_FILE(),
                 const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : format(text), location{file, function, line} {}

    fmt::format_string<Args...> format;
    SourceLocation location;
};

// A text logged as it is, braces included.
struct Message {
    Message(const char* message_text, const char* file = __builtin_FILE(),
            const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : text(message_text), location{file, function, line} {}
    Message(std::string_view message_text, const char* file = __builtin_FILE(),
            const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : text(message_text), location{file, function, line} {}
    Message(const std::string& message_text, const char* file = __builtin_FILE(),
            const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : text(message_text), location{file, function, line} {}

    std::string_view text;
    SourceLocation location;
};

}  // namespace drovanel::log

namespace drovanel::log_detail {

// The local calendar time of a second, kept per thread for the records of that second.
const std::tm& local_time(std::time_t seconds);

// A text worked out by `compute` from a source file's path, remembered per thread.
const std::string& per_thread_path_text(std::string_view path, std::string (*compute)(std::string_view));

// `count` decimal digits of `value`, zero-padded, appended to `out`.
void append_digits(std::string& out, std::uint64_t value, int count);

// `count` decimal digits of `value`, zero-padded, written at `at`; gives the end.
char* write_digits(char* at, std::uint64_t value, int count);

// "HH:MM:SS.f" of `local`, with `fraction` written as `fraction_digits` digits; the written
// forms give the end.
char* write_time_of_day(char* at, const std::tm& local, std::uint64_t fraction, int fraction_digits);
void append_time_of_day(std::string& out, const std::tm& local, std::uint64_t fraction, int fraction_digits);

// The 60-column location of `fix_full_location` as the count of blanks before it and the text
// itself, which may lie in `buffer`.
struct FixedLocation {
    std::size_t padding = 0;
    std::string_view text;
};
FixedLocation fixed_location(fmt::memory_buffer& buffer, const log::Record& record);

// The `format_text` line appended to `out`; each text that comes from the record goes through
// `append`, so that a caller can escape it on the way.
void append_text(std::string& out, const log::Record& record, bool is_coloured,
                 void (*append)(std::string& out, std::string_view piece));

// Sends one record to the sinks. Never throws.
void emit(log::Level level, const log::SourceLocation& location, std::string_view message,
          log::FieldList call_fields, std::optional<ExceptionInfo> exception = std::nullopt) noexcept;
// The same with a message that may be worked out only when read.
void emit_deferred(log::Level level, const log::SourceLocation& location, DeferredText message,
                   log::FieldList call_fields, std::optional<ExceptionInfo> exception) noexcept;

// Fills a format text; a runtime text that does not fit its arguments gives the text and the failure.
std::string format_message(fmt::string_view format, fmt::format_args args) noexcept;
// The same into `out` (a buffer on the caller's stack: no allocation for a message of common size).
void format_message_to(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args) noexcept;

template <class T>
void collect_named_field(log::FieldList&, const T&) {}
template <class T>
void collect_named_field(log::FieldList& fields, const fmt::detail::named_arg<char, T>& arg) {
    fields.emplace_back(arg.name, arg.value);
}

template <class... Args>
std::string format_with_fields(log::FieldList& fields, fmt::string_view format, const Args&... args) {
    (collect_named_field(fields, args), ...);
    return format_message(format, fmt::make_format_args(args...));
}

template <class... Args>
void log_formatted(log::Level level, const log::SourceLocation& location, fmt::string_view format,
                   const Args&... args) noexcept {
    if (!log::is_enabled(level.no)) return;
    log::FieldList fields;
    fmt::memory_buffer message;
    try {
        (collect_named_field(fields, args), ...);
        format_message_to(message, format, fmt::make_format_args(args...));
    } catch (...) {
        message.clear();
        message.append(format);
    }
    emit(level, location, std::string_view(message.data(), message.size()), std::move(fields));
}

void log_literal(log::Level level, const log::Message& message) noexcept;

}  // namespace drovanel::log_detail

namespace drovanel::log {

template <class A, class... Args>
void log(Level level, FormatString<std::type_identity_t<A>, std::type_identity_t<Args>...> format, A&& first,
         Args&&... rest) {
    log_detail::log_formatted(level, format.location, format.format, first, rest...);
}
inline void log(Level level, Message message) {
    log_detail::log_literal(level, message);
}

#define DROVANEL_LOG_LEVEL_FUNCTION(function_name, level_constant)                                  \
    template <class A, class... Args>                                                               \
    void function_name(FormatString<std::type_identity_t<A>, std::type_identity_t<Args>...> format, \
                       A&& first, Args&&... rest) {                                                 \
        log_detail::log_formatted(level_constant, format.location, format.format, first, rest...);  \
    }                                                                                               \
    inline void function_name(Message message) {                                                    \
        log_detail::log_literal(level_constant, message);                                           \
    }

DROVANEL_LOG_LEVEL_FUNCTION(trace, kTrace)
DROVANEL_LOG_LEVEL_FUNCTION(debug, kDebug)
DROVANEL_LOG_LEVEL_FUNCTION(detail, kDetail)
DROVANEL_LOG_LEVEL_FUNCTION(info, kInfo)
DROVANEL_LOG_LEVEL_FUNCTION(success, kSuccess)
DROVANEL_LOG_LEVEL_FUNCTION(warning, kWarning)
DROVANEL_LOG_LEVEL_FUNCTION(error, kError)
DROVANEL_LOG_LEVEL_FUNCTION(critical, kCritical)

#undef DROVANEL_LOG_LEVEL_FUNCTION

// ---------------------------------------------------------------------------------------------
// Sections

// A block that logs its start and its end with a Markdown-like heading and its duration.
// Depth is per thread. The block's failure is logged and passed on unchanged.
class Section {
  public:
    explicit Section(std::string message, Level level = kInfo, const char* file = __builtin_FILE(),
                     const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : message_(std::move(message)), level_(level), location_{file, function, line} {}

    template <class F>
    decltype(auto) run(F&& body) {
        enter();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                body();
                leave(Result::SUCCESS);
            } else {
                decltype(auto) result = body();
                leave(Result::SUCCESS);
                return result;
            }
        } catch (const Cancellation&) {
            leave(Result::CANCELLED);
            throw;
        } catch (...) {
            leave(Result::FAILED);
            throw;
        }
    }

    // Seconds the last run took.
    double elapsed() const { return elapsed_; }

  private:
    enum class Result { SUCCESS, CANCELLED, FAILED };
    void enter();
    void leave(Result result) noexcept;

    std::string message_;
    Level level_;
    SourceLocation location_;
    int depth_ = 0;
    double start_monotonic_time_ = 0;
    double start_clock_time_ = 0;
    double elapsed_ = 0;
};

template <class F>
decltype(auto) section(std::string message, F&& body, Level level = kInfo,
                       const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                       int line = __builtin_LINE()) {
    Section block(std::move(message), level, file, function, line);
    return block.run(std::forward<F>(body));
}

}  // namespace drovanel::log
