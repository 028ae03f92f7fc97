#pragma once

// The console output of Modal apps, captured into our log: an in-memory buffer, debug log records
// and optionally a private log file, each dropping repeated pieces of output.
//
//   auto image = use_modal_app(backend, "build-1", {.is_detached = true}, [&](ModalAppWithOutputBuffer& app)
//   {
//       return build(app.run.app_id);
//   });

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "providers/modal/modal_backend.hpp"

namespace drovanel {

// Drops a piece whose text without surrounding blanks equals the previous piece's, and pieces that
// are only blanks (which still become the previous text, so the same line on both sides of a blank
// is written twice).
class OutputDeduplicator {
  public:
    // Whether the piece is to be written.
    bool accept(std::string_view text);

  private:
    std::string previous_;
};

// Where captured output goes.
class OutputWriter {
  public:
    virtual ~OutputWriter() = default;
    virtual void write(std::string_view text) = 0;
    virtual void flush() {}
    virtual void close() {}
    virtual bool is_terminal() const { return false; }
};

// An in-memory text buffer that drops repeated output.
class DedupeStringIO final : public OutputWriter {
  public:
    void write(std::string_view text) override;
    std::string value() const;

  private:
    mutable std::mutex mutex_;
    OutputDeduplicator deduplicator_;
    std::string buffer_;
};

// Turns each accepted piece into a debug log record: the trimmed text with the fields source
// "modal", app_id and app_name (absent until an app runs).
class ModalLogInterface final : public OutputWriter {
  public:
    void write(std::string_view text) override;
    void set_app(std::string app_id, std::string app_name);

  private:
    mutable std::mutex mutex_;
    OutputDeduplicator deduplicator_;
    std::optional<std::string> app_id_;
    std::optional<std::string> app_name_;
};

// A log file created new (never an existing file or a link) with mode 0600, in a folder made with
// mode 0700 when missing.
class PrivateLogFile final : public OutputWriter {
  public:
    explicit PrivateLogFile(const std::filesystem::path& path);
    ~PrivateLogFile() override;
    PrivateLogFile(const PrivateLogFile&) = delete;
    PrivateLogFile& operator=(const PrivateLogFile&) = delete;

    void write(std::string_view text) override;
    void close() override;

  private:
    std::mutex mutex_;
    int fd_ = -1;
    std::filesystem::path path_;
};

// Passes each write to every writer, flushing each after it; closing closes them all.
class MultiWriter final : public OutputWriter {
  public:
    explicit MultiWriter(std::vector<std::shared_ptr<OutputWriter>> writers);
    void write(std::string_view text) override;
    void flush() override;
    void close() override;
    bool is_terminal() const override { return false; }

  private:
    std::vector<std::shared_ptr<OutputWriter>> writers_;
};

// Receives the service's console output: no progress spinner; logs "View app at {url}" once the
// app page is known; task-state updates are ignored.
class LessInsaneOutputManager final : public ModalOutputManager {
  public:
    LessInsaneOutputManager(std::shared_ptr<OutputWriter> stdout_writer, std::string status_spinner_text);
    void print_log(std::string_view text) override;
    void on_app_page_url(const std::string& url) override;
    void on_task_state(const std::string& task_id, const std::string& state) override;

    std::optional<std::string> app_page_url() const;
    const std::string& status_spinner_text() const { return status_spinner_text_; }

  private:
    std::shared_ptr<OutputWriter> stdout_writer_;
    std::string status_spinner_text_;
    mutable std::mutex mutex_;
    std::optional<std::string> app_page_url_;
};

struct PlimsetOutputOptions {
    // None: plimset-<local time>.log in `log_folder`.
    std::optional<std::filesystem::path> log_file_path;
    // Our own log folder; needed when logging to a file without a path.
    std::optional<std::filesystem::path> log_folder;
    bool log_to_file = false;
    bool log_to_terminal = true;
};

// What the body of `enable_plimset_output` gets.
struct PlimsetOutput {
    std::shared_ptr<DedupeStringIO> buffer;
    // None unless logging to the terminal (our log).
    std::shared_ptr<ModalLogInterface> terminal;
    // Hand this to the backend as the app's output manager.
    std::shared_ptr<LessInsaneOutputManager> output_manager;
};

namespace modal_output_detail {

PlimsetOutput open_plimset_output(const PlimsetOutputOptions& options, std::shared_ptr<MultiWriter>& writers);

}  // namespace modal_output_detail

// Output capture for the body's duration; the writers (the log file too) are closed at the end.
template <class Body>
decltype(auto) enable_plimset_output(const PlimsetOutputOptions& options, Body&& body) {
    std::shared_ptr<MultiWriter> writers;
    auto output = modal_output_detail::open_plimset_output(options, writers);
    struct Closer {
        std::shared_ptr<MultiWriter>& writers;
        ~Closer() { writers->close(); }
    } closer{writers};
    return body(output);
}

// A running app with the buffer that captures its output.
struct ModalAppWithOutputBuffer {
    ModalAppRun run;
    std::shared_ptr<DedupeStringIO> output_buffer;
};

struct ModalAppOptions {
    bool log_to_file = false;
    bool log_to_terminal = true;
    bool is_detached = false;
    std::optional<std::filesystem::path> log_folder;
};

namespace modal_output_detail {

// Stops the app; a failure to stop is logged, never raised over the body's own.
void stop_app_quietly(ModalBackend& backend, const std::string& app_id) noexcept;

}  // namespace modal_output_detail

// Runs an app named `run_name` for the body's duration, with its output captured.
template <class Body>
decltype(auto) use_modal_app(ModalBackend& backend, const std::string& run_name,
                             const ModalAppOptions& options, Body&& body) {
    return enable_plimset_output(
        {.log_folder = options.log_folder,
         .log_to_file = options.log_to_file,
         .log_to_terminal = options.log_to_terminal},
        [&](PlimsetOutput& output) -> decltype(auto) {
            ModalAppWithOutputBuffer app{
                .run = backend.run_app(run_name, options.is_detached, output.output_manager.get()),
                .output_buffer = output.buffer,
            };
            if (output.terminal) output.terminal->set_app(app.run.app_id, app.run.app_name);
            struct Stopper {
                ModalBackend& backend;
                std::string app_id;
                ~Stopper() { modal_output_detail::stop_app_quietly(backend, app_id); }
            } stopper{backend, app.run.app_id};
            return body(app);
        });
}

}  // namespace drovanel
