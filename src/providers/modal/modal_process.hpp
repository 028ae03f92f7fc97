#pragma once

// A command running in a Modal sandbox, with the output it has given so far.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "providers/modal/modal_backend.hpp"

namespace drovanel {

// The name of the environment item by which a started command is found again.
inline constexpr std::string_view kProcessTagVariable = "DROVANEL_PROCESS_TAG";

// A command failed. The text is the message, then "\nSTDOUT:\n" and the output when there is some,
// then "\nSTDERR:\n" and the error output when there is some.
class SubprocessError : public Error {
  public:
    SubprocessError(const std::string& message, std::optional<std::string> stderr_text = std::nullopt,
                    std::optional<std::string> stdout_text = std::nullopt);
    const std::string& bare_message() const { return message_; }
    const std::optional<std::string>& stderr_text() const { return stderr_; }
    const std::optional<std::string>& stdout_text() const { return stdout_; }

  private:
    std::string message_;
    std::optional<std::string> stderr_;
    std::optional<std::string> stdout_;
};

// Output lines as they arrive: each with its "\n", the last one without when the stream ends so.
class OutputLines {
  public:
    explicit OutputLines(std::function<std::optional<std::string>()> read_chunk);
    // None at the end of the stream.
    std::optional<std::string> next();

  private:
    std::function<std::optional<std::string>()> read_chunk_;
    std::string pending_;
    bool is_ended_ = false;
};

// A process started somewhere other than the host.
class SandboxProcess {
  public:
    virtual ~SandboxProcess() = default;

    virtual log::FieldList get_extra_logger_context() const = 0;
    // Reads the rest of the stream and gives all output so far.
    virtual std::string read_stdout() = 0;
    virtual std::string read_stderr() = 0;
    virtual OutputLines stream_stdout() = 0;
    virtual OutputLines stream_stderr() = 0;
    // None while running.
    virtual std::optional<int> returncode() = 0;
    virtual std::string wait_and_read(std::optional<std::chrono::duration<double>> timeout) = 0;
    // The exit code, or none when the time-out passed first (no time-out: wait for the end).
    virtual std::optional<int> wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt) = 0;
    virtual std::optional<int> poll() = 0;
    bool is_finished() { return poll().has_value(); }
    virtual void terminate(double force_kill_seconds = 5.0) = 0;

    // Waits; a non-zero exit raises SubprocessError with both outputs; otherwise gives the output.
    std::string check_output();
};

// How `wait` measures and passes time (tests replace both).
struct ProcessWaitTiming {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::duration<double>)> sleep;
};

class ModalProcess final : public SandboxProcess {
  public:
    // Finds the process id of `command` in the sandbox: the one process whose parent is 0 and whose
    // environment holds DROVANEL_PROCESS_TAG=`tag` exactly. ModalProcessPidError when several do; the
    // id stays unknown when none does.
    ModalProcess(std::shared_ptr<ModalBackend> backend, std::shared_ptr<ModalSandbox> sandbox,
                 std::shared_ptr<ModalContainerProcess> process, std::string sandbox_id,
                 std::vector<std::string> command, std::string tag, ProcessWaitTiming timing = {});

    const std::optional<int>& pid() const { return pid_; }

    log::FieldList get_extra_logger_context() const override;
    std::string read_stdout() override;
    std::string read_stderr() override;
    OutputLines stream_stdout() override;
    OutputLines stream_stderr() override;
    std::optional<int> returncode() override;
    std::string wait_and_read(std::optional<std::chrono::duration<double>> timeout) override;
    std::optional<int> wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt) override;
    std::optional<int> poll() override;
    void terminate(double force_kill_seconds = 5.0) override;

  private:
    std::shared_ptr<ModalBackend> backend_;
    std::shared_ptr<ModalSandbox> sandbox_;
    std::shared_ptr<ModalContainerProcess> process_;
    std::string sandbox_id_;
    std::vector<std::string> command_;
    ProcessWaitTiming timing_;
    std::optional<int> pid_;
    std::vector<std::string> stdout_pieces_;
    std::vector<std::string> stderr_pieces_;
};

namespace modal_process_detail {

// The process ids of pidof's output; words that are no id are skipped.
std::vector<int> parse_pid_list(std::string_view text);
// The parent id of a /proc/<pid>/stat line.
std::optional<int> parent_pid_from_stat(std::string_view stat);
// Whether the NUL-separated /proc/<pid>/environ holds `item` as a whole item.
bool has_environment_item(std::string_view environ, std::string_view item);

}  // namespace modal_process_detail

// The ids of the processes in the sandbox that run `program` with parent 0 and whose environment
// holds `tag_item` ("NAME=value") as a whole item. No environment text leaves this function.
std::vector<int> find_tagged_root_processes(ModalSandbox& sandbox, const std::string& program,
                                            const std::string& tag_item);

}  // namespace drovanel
