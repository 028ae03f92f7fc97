#include "core/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "core/errors/warning_hook.hpp"

namespace drovanel::log_detail {

using log::Field;
using log::FieldList;
using log::Level;

struct LevelEntry {
    Level level;
    std::optional<log::Colour> colour;
};

class LevelRegistry {
  public:
    LevelRegistry() {
        add_locked(log::kTrace, log::Colour::ansi(36));
        add_locked(log::kDebug, log::Colour::ansi(34));
        add_locked(log::kInfo, log::Colour::ansi(1));
        add_locked(log::kSuccess, log::Colour::ansi(32));
        add_locked(log::kWarning, log::Colour::ansi(33));
        add_locked(log::kError, log::Colour::ansi(31));
        add_locked(log::kCritical, log::Colour::ansi(41));
    }

    void add(std::string_view name, int no, std::optional<log::Colour> colour) {
        if (name.empty()) throw ValueError("A log level needs a name");
        if (no < 0) throw ValueError(fmt::format("Invalid level no: {} (it must be a positive integer)", no));
        const std::lock_guard lock(mutex_);
        if (find_locked(name)) return;  // a known level keeps its number
        names_.emplace_back(name);
        add_locked(Level{no, names_.back()}, std::move(colour));
    }

    std::optional<LevelEntry> find(std::string_view name) const {
        const std::lock_guard lock(mutex_);
        const auto* entry = find_locked(name);
        return entry ? std::optional<LevelEntry>(*entry) : std::nullopt;
    }

  private:
    void add_locked(Level level, std::optional<log::Colour> colour) {
        entries_.push_back({level, std::move(colour)});
    }
    const LevelEntry* find_locked(std::string_view name) const {
        for (const auto& entry : entries_) {
            if (entry.level.name == name) return &entry;
        }
        return nullptr;
    }

    mutable std::mutex mutex_;
    std::deque<std::string> names_;  // stable storage for the names of added levels
    std::vector<LevelEntry> entries_;
};

LevelRegistry& level_registry() {
    static auto* registry = new LevelRegistry();  // never destroyed: logging may run in static destructors
    return *registry;
}

struct SinkEntry {
    log::SinkId id;
    int min_level;
    std::shared_ptr<log::Sink> sink;
    std::shared_ptr<std::recursive_mutex> mutex;  // one writer at a time; a sink may log itself
};

class LoggerState {
  public:
    LoggerState() {
        auto sinks = std::make_shared<std::vector<SinkEntry>>();
        sinks->push_back({log::kDefaultConsoleSinkId, log::kDebug.no, std::make_shared<log::ConsoleSink>(),
                          std::make_shared<std::recursive_mutex>()});
        sinks_ = std::move(sinks);
        min_level_ = log::kDebug.no;
    }

    log::SinkId add(std::shared_ptr<log::Sink> sink, int min_level) {
        const std::lock_guard lock(mutex_);
        auto sinks = std::make_shared<std::vector<SinkEntry>>(*sinks_);
        const auto id = next_id_++;
        sinks->push_back({id, min_level, std::move(sink), std::make_shared<std::recursive_mutex>()});
        publish_locked(std::move(sinks));
        return id;
    }

    bool remove(log::SinkId id) {
        const std::lock_guard lock(mutex_);
        auto sinks = std::make_shared<std::vector<SinkEntry>>(*sinks_);
        const auto removed = std::erase_if(*sinks, [&](const SinkEntry& entry) { return entry.id == id; });
        publish_locked(std::move(sinks));
        return removed > 0;
    }

    bool replace(log::SinkId id, std::shared_ptr<log::Sink> sink) {
        const std::lock_guard lock(mutex_);
        auto sinks = std::make_shared<std::vector<SinkEntry>>(*sinks_);
        const auto found = std::find_if(sinks->begin(), sinks->end(),
                                        [&](const SinkEntry& entry) { return entry.id == id; });
        if (found == sinks->end()) return false;
        found->sink = std::move(sink);
        found->mutex = std::make_shared<std::recursive_mutex>();
        publish_locked(std::move(sinks));
        return true;
    }

    bool set_level(log::SinkId id, int min_level) {
        const std::lock_guard lock(mutex_);
        auto sinks = std::make_shared<std::vector<SinkEntry>>(*sinks_);
        const auto found = std::find_if(sinks->begin(), sinks->end(),
                                        [&](const SinkEntry& entry) { return entry.id == id; });
        if (found == sinks->end()) return false;
        found->min_level = min_level;
        publish_locked(std::move(sinks));
        return true;
    }

    void set_patcher(std::function<void(log::Record&)> patcher) {
        const std::lock_guard lock(mutex_);
        patcher_ =
            patcher ? std::make_shared<const std::function<void(log::Record&)>>(std::move(patcher)) : nullptr;
    }

    void set_defaults(FieldList fields) {
        const std::lock_guard lock(mutex_);
        defaults_ = std::make_shared<const FieldList>(std::move(fields));
    }

    struct View {
        std::shared_ptr<const std::vector<SinkEntry>> sinks;
        std::shared_ptr<const std::function<void(log::Record&)>> patcher;
        std::shared_ptr<const FieldList> defaults;
    };
    View view() const {
        const std::lock_guard lock(mutex_);
        return {sinks_, patcher_, defaults_};
    }

    int min_level() const { return min_level_.load(std::memory_order_relaxed); }

  private:
    void publish_locked(std::shared_ptr<std::vector<SinkEntry>> sinks) {
        int lowest = std::numeric_limits<int>::max();
        for (const auto& entry : *sinks) lowest = std::min(lowest, entry.min_level);
        sinks_ = std::move(sinks);
        min_level_.store(lowest, std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<SinkEntry>> sinks_;
    std::shared_ptr<const std::function<void(log::Record&)>> patcher_;
    std::shared_ptr<const FieldList> defaults_ = std::make_shared<const FieldList>();
    std::atomic<int> min_level_{0};
    log::SinkId next_id_ = log::kDefaultConsoleSinkId + 1;
};

LoggerState& logger_state() {
    static auto* state = new LoggerState();  // never destroyed: logging may run in static destructors
    return *state;
}

std::chrono::steady_clock::time_point program_start() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}
// Start the clock when the library loads, not at the first record.
[[maybe_unused]] const auto kProgramStartAtLoad = program_start();

thread_local int t_section_depth = 0;

void merge_fields(FieldList& target, const FieldList& source) {
    for (const auto& field : source) {
        auto it =
            std::find_if(target.begin(), target.end(), [&](const Field& f) { return f.name == field.name; });
        if (it == target.end()) {
            target.push_back(field);
        } else {
            it->value = field.value;
        }
    }
}

// Who the calling thread is, read once per thread rather than with three system calls per record.
struct ThreadIdentity {
    unsigned fork_generation = 0;  // when it was read; 0: never
    std::uint64_t thread_id = 0;
    std::int64_t process_id = 0;
    std::string name;
    bool is_named = false;  // named through set_thread_name
};

// Moves on in a forked child, whose only thread has a new id in a new process.
std::atomic<unsigned> g_fork_generation{1};
[[maybe_unused]] const int kForkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });

std::string system_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return {};
    return name;
}

struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using PathTexts = std::unordered_map<std::string, std::string, PathHash, std::equal_to<>>;

// All the logger keeps per thread. It lives under a pthread key, not in C++ thread_local objects:
// the key's destructor runs after every thread_local destructor of the thread, so an object that
// logs while it is destroyed at thread exit still finds it; the main thread's is never destroyed,
// so static destructors can log too.
struct ThreadState {
    FieldList bound_context;
    ThreadIdentity identity;
    std::unordered_map<std::string (*)(std::string_view), PathTexts> path_texts;
    // Reused from record to record, so that its strings and fields keep their capacity and a record
    // costs no allocation once the thread has logged a few. A sink or patcher that logs while it is
    // in use gets a fresh one.
    log::Record record;
    bool is_record_in_use = false;
};

thread_local ThreadState* t_state = nullptr;  // trivially destructible: readable until the thread ends

ThreadState& thread_state() {
    if (t_state != nullptr) return *t_state;
    static const pthread_key_t key = [] {
        pthread_key_t created{};
        if (pthread_key_create(&created, [](void* state) {
                delete static_cast<ThreadState*>(state);
                t_state = nullptr;
            }) != 0) {
            std::abort();  // only when the process is out of keys, at its very start
        }
        return created;
    }();
    auto state = std::make_unique<ThreadState>();
    if (pthread_setspecific(key, state.get()) != 0) std::abort();
    t_state = state.release();
    return *t_state;
}

const ThreadIdentity& thread_identity() {
    auto& identity = thread_state().identity;
    const auto generation = g_fork_generation.load(std::memory_order_relaxed);
    if (identity.fork_generation != generation) {
        identity.fork_generation = generation;
        identity.thread_id = static_cast<std::uint64_t>(::gettid());
        identity.process_id = ::getpid();
        if (!identity.is_named) identity.name = system_thread_name();
    }
    return identity;
}

const std::string& per_thread_path_text(std::string_view path, std::string (*compute)(std::string_view)) {
    auto& texts = thread_state().path_texts[compute];
    if (auto found = texts.find(path); found != texts.end()) return found->second;
    if (texts.size() >= 4096) texts.clear();  // bounded, should paths be made up at run time
    return texts.emplace(std::string(path), compute(path)).first->second;
}

namespace {

// Relative to the working folder when under it.
std::string shown_source_path_of(std::string_view file) {
    // The server never changes its working folder, so read it once.
    static const std::filesystem::path base = [] {
        std::error_code error;
        auto folder = std::filesystem::current_path(error);
        return error ? std::filesystem::path("/") : folder;
    }();
    std::filesystem::path path(file);
    if (path.is_absolute()) {
        const auto relative = path.lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") path = relative;
    }
    return path.string();
}

}  // namespace

// The path of a source file as records show it.
const std::string& shown_source_path(std::string_view file) {
    return per_thread_path_text(file, &shown_source_path_of);
}

char* write_digits(char* at, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + count;
}

char* write_time_of_day(char* at, const std::tm& local, std::uint64_t fraction, int fraction_digits) {
    at = write_digits(at, static_cast<std::uint64_t>(local.tm_hour), 2);
    *at++ = ':';
    at = write_digits(at, static_cast<std::uint64_t>(local.tm_min), 2);
    *at++ = ':';
    at = write_digits(at, static_cast<std::uint64_t>(local.tm_sec), 2);
    *at++ = '.';
    return write_digits(at, fraction, fraction_digits);
}

void append_time_of_day(std::string& out, const std::tm& local, std::uint64_t fraction, int fraction_digits) {
    // Composed on the stack and appended once: this runs for every record.
    char text[9 + 20];
    const char* end = write_time_of_day(text, local, fraction, std::clamp(fraction_digits, 0, 20));
    out.append(text, static_cast<std::size_t>(end - text));
}

const std::tm& local_time(std::time_t seconds) {
    struct Cached {
        std::time_t seconds = 0;
        std::tm local{};
        bool is_set = false;
    };
    thread_local Cached t_cached;
    if (!t_cached.is_set || t_cached.seconds != seconds) {
        localtime_r(&seconds, &t_cached.local);
        t_cached.seconds = seconds;
        t_cached.is_set = true;
    }
    return t_cached.local;
}

void append_digits(std::string& out, std::uint64_t value, int count) {
    char digits[20];
    count = std::clamp(count, 0, 20);
    write_digits(digits, value, count);
    out.append(digits, static_cast<std::size_t>(count));
}

namespace {

void release_large_buffers(log::Record& record);

// `target` made the merge of `sources` (a later value replacing an earlier one of the same name),
// assigning over the fields already there so that their strings keep their capacity.
void fill_fields(FieldList& target, std::initializer_list<const FieldList*> sources) {
    std::size_t used = 0;
    for (const auto* source : sources) {
        for (const auto& field : *source) {
            const auto end = target.begin() + static_cast<std::ptrdiff_t>(used);
            const auto same =
                std::find_if(target.begin(), end, [&](const Field& f) { return f.name == field.name; });
            if (same != end) {
                same->value = field.value;
            } else if (used < target.size()) {
                target[used].name = field.name;
                target[used].value = field.value;
                ++used;
            } else {
                target.push_back(field);
                ++used;
            }
        }
    }
    target.erase(target.begin() + static_cast<std::ptrdiff_t>(used), target.end());
}

// The thread's record for one emit, or a fresh one when the thread's is already in use.
class RecordLease {
  public:
    explicit RecordLease(ThreadState& state) : state_(state), owns_record_(!state.is_record_in_use) {
        if (owns_record_) {
            state_.is_record_in_use = true;
        } else {
            nested_.emplace();
        }
    }
    ~RecordLease() {
        if (!owns_record_) return;
        release_large_buffers(state_.record);
        state_.is_record_in_use = false;
    }
    RecordLease(const RecordLease&) = delete;
    RecordLease& operator=(const RecordLease&) = delete;
    log::Record& record() { return owns_record_ ? state_.record : *nested_; }

  private:
    ThreadState& state_;
    bool owns_record_;
    std::optional<log::Record> nested_;
};

// Keeps the capacity a record of common size needs and gives back what a rare long one took.
void release_large_buffers(log::Record& record) {
    constexpr std::size_t kKeptBytes = 16 * 1024;
    // A deferred text keeps what it resolves from (stacks, texts) alive: let it go with the record.
    if (record.message.capacity() > kKeptBytes || record.message.is_deferred()) record.message = {};
    for (auto& field : record.extra) {
        if (auto* text = std::get_if<std::string>(&field.value); text && text->capacity() > kKeptBytes) {
            std::string().swap(*text);
        }
    }
    record.exception.reset();
}

void write_to_sinks(log::Record& record, const LoggerState::View& view) {
    if (view.patcher) (*view.patcher)(record);
    for (const auto& entry : *view.sinks) {
        if (record.level.no < entry.min_level) continue;
        try {
            const std::lock_guard lock(*entry.mutex);
            entry.sink->write(record);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "--- Logging error in sink %llu: %s ---\n",
                         static_cast<unsigned long long>(entry.id), e.what());
        } catch (...) {
            std::fprintf(stderr, "--- Logging error in sink %llu ---\n",
                         static_cast<unsigned long long>(entry.id));
        }
    }
}

}  // namespace

namespace {

void emit_record(Level level, const log::SourceLocation& location, std::string_view message,
                 DeferredText* deferred_message, FieldList call_fields,
                 std::optional<ExceptionInfo> exception) noexcept {
    try {
        const auto view = logger_state().view();
        auto& state = thread_state();
        RecordLease lease(state);
        log::Record& record = lease.record();
        record.level = level;
        if (deferred_message != nullptr) {
            record.message = std::move(*deferred_message);
        } else {
            record.message.assign(message);
        }
        record.location = location;
        record.time = std::chrono::system_clock::now();
        record.elapsed = std::chrono::steady_clock::now() - program_start();
        fill_fields(record.extra, {view.defaults.get(), &state.bound_context, &call_fields});
        record.exception = std::move(exception);
        const auto& identity = thread_identity();
        record.thread_id = identity.thread_id;
        record.thread_name = identity.name;
        record.process_id = identity.process_id;
        write_to_sinks(record, view);
    } catch (...) {
        std::fprintf(stderr, "--- Logging error: a record was lost ---\n");
    }
}

}  // namespace

void emit(Level level, const log::SourceLocation& location, std::string_view message, FieldList call_fields,
          std::optional<ExceptionInfo> exception) noexcept {
    emit_record(level, location, message, nullptr, std::move(call_fields), std::move(exception));
}

void emit_deferred(Level level, const log::SourceLocation& location, DeferredText message,
                   FieldList call_fields, std::optional<ExceptionInfo> exception) noexcept {
    emit_record(level, location, {}, &message, std::move(call_fields), std::move(exception));
}

std::string format_message(fmt::string_view format, fmt::format_args args) noexcept {
    try {
        return fmt::vformat(format, args);
    } catch (const std::exception& e) {
        try {
            return fmt::format("{} [log formatting failed: {}]",
                               std::string_view(format.data(), format.size()), e.what());
        } catch (...) {
            return {};
        }
    }
}

void format_message_to(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args) noexcept {
    try {
        fmt::vformat_to(fmt::appender(out), format, args);
    } catch (...) {
        out.clear();
        try {
            const auto text = format_message(format, args);
            out.append(text);
        } catch (...) {
            out.clear();
        }
    }
}

void log_literal(Level level, const log::Message& message) noexcept {
    if (!log::is_enabled(level.no)) return;
    emit(level, message.location, message.text, {});
}

// Warnings of the layers below the logger become records like any other.
void write_lower_layer_warning(std::string_view message, const char* file, const char* function,
                               int line) noexcept {
    log_literal(log::kWarning, log::Message(message, file, function, line));
}
[[maybe_unused]] const bool kIsWarningHookInstalled =
    (warning_hook::set_writer(&write_lower_layer_warning), true);

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - program_start()).count();
}

double clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace drovanel::log_detail

namespace drovanel::log {

Colour Colour::rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return {fmt::format("\x1b[38;2;{};{};{}m", red, green, blue)};
}

Colour Colour::ansi(int code) {
    return {fmt::format("\x1b[{}m", code)};
}

void register_level(std::string_view name, int no, std::optional<Colour> colour) {
    log_detail::level_registry().add(name, no, std::move(colour));
}

void ensure_core_log_levels_configured(
    const std::optional<std::vector<std::pair<std::string, int>>>& additional_log_levels) {
    trace("configuring detail and ExceptionPriority log levels");
    register_level(kDetail.name, kDetail.no, Colour::rgb(128, 128, 128));
    register_level(kLowPriority.name, kLowPriority.no, Colour::ansi(33));
    register_level(kMediumPriority.name, kMediumPriority.no, Colour::rgb(255, 127, 0));
    register_level(kHighPriority.name, kHighPriority.no, Colour::ansi(31));
    if (additional_log_levels) {
        std::string listed;
        for (const auto& [name, no] : *additional_log_levels) {
            listed += fmt::format("{}{}: {}", listed.empty() ? "" : ", ", name, no);
        }
        trace("configuring additional log levels {{{}}}", listed);
        for (const auto& [name, no] : *additional_log_levels) register_level(name, no);
    }
}

std::optional<Level> find_level(std::string_view name) {
    const auto entry = log_detail::level_registry().find(name);
    return entry ? std::optional<Level>(entry->level) : std::nullopt;
}

Level level_by_name(std::string_view name) {
    if (auto level = find_level(name)) return *level;
    throw ValueError(fmt::format("Level '{}' does not exist", name));
}

std::optional<Colour> level_colour(std::string_view name) {
    const auto entry = log_detail::level_registry().find(name);
    return entry ? entry->colour : std::nullopt;
}

std::string to_text(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const FieldList>>) {
                std::string text = "{";
                if (v) {
                    for (const auto& field : *v) {
                        if (text.size() > 1) text += ", ";
                        text += fmt::format("{}: {}", field.name, to_text(field.value));
                    }
                }
                return text + "}";
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
}

const Value* Record::field(std::string_view name) const {
    for (const auto& f : extra) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

std::string Record::field_text(std::string_view name) const {
    const auto* value = field(name);
    return value ? to_text(*value) : std::string();
}

SinkId add_sink(std::shared_ptr<Sink> sink, int min_level) {
    return log_detail::logger_state().add(std::move(sink), min_level);
}

bool remove_sink(SinkId id) {
    return log_detail::logger_state().remove(id);
}

bool replace_sink(SinkId id, std::shared_ptr<Sink> sink) {
    return log_detail::logger_state().replace(id, std::move(sink));
}

bool set_sink_level(SinkId id, int min_level) {
    return log_detail::logger_state().set_level(id, min_level);
}

void set_patcher(std::function<void(Record&)> patcher) {
    log_detail::logger_state().set_patcher(std::move(patcher));
}

void set_default_fields(FieldList fields) {
    log_detail::logger_state().set_defaults(std::move(fields));
}

bool is_enabled(int level_no) {
    return level_no >= log_detail::logger_state().min_level();
}

std::string format_text(const Record& record, bool is_coloured) {
    std::string text;
    text.reserve(128 + kLocationWidth + record.message.size());
    log_detail::append_text(text, record, is_coloured,
                            [](std::string& out, std::string_view piece) { out += piece; });
    return text;
}

ConsoleSink::ConsoleSink(std::FILE* stream, std::optional<bool> is_coloured)
    : stream_(stream), is_coloured_(is_coloured.value_or(::isatty(::fileno(stream)) == 1)) {}

void ConsoleSink::write(const Record& record) {
    auto line = format_text(record, is_coloured_);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

std::string fix_full_location(const Record& record) {
    fmt::memory_buffer location;
    const auto [padding, shown] = log_detail::fixed_location(location, record);
    std::string padded(padding, ' ');
    padded += shown;
    return padded;
}

std::string format_task_id(std::string_view async_task_id) {
    return fmt::format("{:>{}}", async_task_id.substr(0, kTaskIdMessageWidth), kTaskIdMessageWidth);
}

void set_thread_name(std::string_view name) {
    auto& identity = log_detail::thread_state().identity;
    identity.name = std::string(name);
    identity.is_named = true;
    // The kernel keeps 15 bytes; do not cut a character in two.
    std::size_t size = std::min<std::size_t>(name.size(), 15);
    if (size < name.size()) {
        while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    }
    const std::string short_name(name.substr(0, size));
    pthread_setname_np(pthread_self(), short_name.c_str());
}

BindContext::BindContext(std::initializer_list<Field> fields) : BindContext(FieldList(fields)) {}

BindContext::BindContext(FieldList fields) : previous_size_(log_detail::thread_state().bound_context.size()) {
    auto& context = log_detail::thread_state().bound_context;
    context.insert(context.end(), std::make_move_iterator(fields.begin()),
                   std::make_move_iterator(fields.end()));
}

BindContext::~BindContext() {
    auto& context = log_detail::thread_state().bound_context;
    if (previous_size_ < context.size()) {
        context.erase(context.begin() + static_cast<std::ptrdiff_t>(previous_size_), context.end());
    }
}

FieldList snapshot_context() {
    FieldList snapshot;
    log_detail::merge_fields(snapshot, log_detail::thread_state().bound_context);
    return snapshot;
}

RestoreContext::RestoreContext(FieldList snapshot)
    : saved_(std::move(log_detail::thread_state().bound_context)) {
    log_detail::thread_state().bound_context = std::move(snapshot);
}

RestoreContext::~RestoreContext() {
    log_detail::thread_state().bound_context = std::move(saved_);
}

void Section::enter() {
    depth_ = log_detail::t_section_depth++;
    start_monotonic_time_ = log_detail::monotonic_seconds();
    start_clock_time_ = log_detail::clock_seconds();
    FieldList section{{"name", message_},
                      {"level", depth_},
                      {"start_monotonic_time", start_monotonic_time_},
                      {"start_clock_time", start_clock_time_}};
    log_detail::emit(level_, location_, fmt::format("{} Start: {}", std::string(depth_ + 1, '#'), message_),
                     {Field("section", section)});
}

void Section::leave(Result result) noexcept {
    --log_detail::t_section_depth;
    try {
        const auto finish_monotonic_time = log_detail::monotonic_seconds();
        elapsed_ = finish_monotonic_time - start_monotonic_time_;
        const std::string heading(depth_ + 1, '#');
        std::string text;
        std::string_view result_name;
        switch (result) {
            case Result::SUCCESS:
                text = fmt::format("{} Done: {} (took {:.2f} seconds)", heading, message_, elapsed_);
                result_name = "success";
                break;
            case Result::CANCELLED:
                text = fmt::format("{} Cancelled: {} (took {:.2f} seconds)", heading, message_, elapsed_);
                result_name = "cancelled";
                break;
            case Result::FAILED:
                text = fmt::format("{} Failed: {} (within {:.2f} seconds)", heading, message_, elapsed_);
                result_name = "failed";
                break;
        }
        FieldList section{{"name", message_},
                          {"level", depth_},
                          {"start_monotonic_time", start_monotonic_time_},
                          {"start_clock_time", start_clock_time_},
                          {"finish_monotonic_time", finish_monotonic_time},
                          {"finish_clock_time", log_detail::clock_seconds()},
                          {"duration_seconds", elapsed_},
                          {"result", result_name}};
        log_detail::emit(level_, location_, std::move(text), {Field("section", section)});
    } catch (...) {
        // Logging the end of a section must not replace the block's own outcome.
    }
}

}  // namespace drovanel::log

namespace drovanel::log_detail {

namespace {

std::string_view text_of(const log::Value& value, std::string& storage) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    storage = log::to_text(value);
    return storage;
}

}  // namespace

FixedLocation fixed_location(fmt::memory_buffer& buffer, const log::Record& record) {
    buffer.clear();
    if (const auto* bound = record.field("full_location")) {
        if (const auto* text = std::get_if<std::string>(bound)) {
            buffer.append(*text);
        } else {
            buffer.append(log::to_text(*bound));
        }
    } else {
        buffer.append(shown_source_path(record.location.file));
        const fmt::format_int line(record.location.line);
        buffer.push_back(':');
        buffer.append(line.data(), line.data() + line.size());
        buffer.push_back(':');
        buffer.append(std::string_view(record.location.function));
    }
    std::string_view shown(buffer.data(), buffer.size());
    while (shown.size() > log::kLocationWidth) {
        const auto slash = shown.find('/');
        if (slash == std::string_view::npos) break;
        shown.remove_prefix(slash + 1);
    }
    if (shown.size() > log::kLocationWidth) shown.remove_prefix(shown.size() - log::kLocationWidth);
    return {log::kLocationWidth - shown.size(), shown};
}

void append_text(std::string& out, const log::Record& record, bool is_coloured,
                 void (*append)(std::string& out, std::string_view piece)) {
    const auto since_epoch = record.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::tm& local = local_time(static_cast<std::time_t>(seconds.count()));

    std::string_view level_start;
    std::string_view cyan;
    std::string_view green;
    std::string_view reset;
    std::optional<log::Colour> colour;
    if (is_coloured) {
        colour = log::level_colour(record.level.name);
        if (colour) level_start = colour->escape;
        cyan = "\x1b[36m";
        green = "\x1b[32m";
        reset = "\x1b[0m";
    }
    const std::string_view level_end = level_start.empty() ? std::string_view() : reset;

    // "HH:MM:SS.mmm |LEVEL  | location context:route - message"; the fixed parts are plain ASCII.
    append_time_of_day(out, local, static_cast<std::uint64_t>(millis), 3);
    out += " |";
    out += level_start;
    append(out, record.level.name);
    if (record.level.name.size() < 7) out.append(7 - record.level.name.size(), ' ');
    out += level_end;
    out += "| ";
    out += cyan;

    fmt::memory_buffer location_buffer;
    std::string bound_location;
    std::string_view location;
    std::size_t padding = 0;
    if (const auto* bound = record.field("full_location")) {
        location = text_of(*bound, bound_location);
    } else {
        const auto fixed = fixed_location(location_buffer, record);
        padding = fixed.padding;
        location = fixed.text;
    }
    out.append(padding, ' ');
    append(out, location);
    out += reset;
    out += green;
    std::string storage;
    if (const auto* context = record.field("formatted_context")) append(out, text_of(*context, storage));
    out += reset;
    out += ':';
    if (const auto* route = record.field("route")) append(out, text_of(*route, storage));
    out += " - ";
    out += level_start;
    append(out, record.message);
    out += level_end;
    if (record.exception) {
        std::string_view traceback = record.exception->traceback;
        while (!traceback.empty() && traceback.back() == '\n') traceback.remove_suffix(1);
        append(out, "\n");
        append(out, traceback);
    }
}

}  // namespace drovanel::log_detail
