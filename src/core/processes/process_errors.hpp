#pragma once

// What a finished command gives back, and the errors every caller of a command catches.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/errors/errors.hpp"

namespace drovanel {

// Output in error texts is cut in the middle to this many characters.
inline constexpr std::size_t kOutputTruncation = 8000;

// Returns `output` unchanged when it has fewer than `size` characters; otherwise its first and last
// characters around a marker naming the size, `size` characters at most. `size` must be above 1000.
std::string maybe_truncate_middle(std::string_view output, std::size_t size);

// The first line of a command text, at most `num_chars` characters, marked when anything was cut.
std::string truncate_command(std::string_view command, std::size_t num_chars = 2000);

// The outcome of one command.
struct FinishedProcess {
    // Absent only when the command could not be stopped.
    std::optional<int> returncode;
    std::string stdout;
    std::string stderr;
    std::vector<std::string> command;
    // The run was stopped because its deadline passed.
    bool is_timed_out = false;
    // The output was traced line by line while it ran.
    bool is_output_already_logged = false;

    // Throws ProcessTimeoutError after a time-out, else ProcessError unless the exit code is 0.
    const FinishedProcess& check() const;
};
BOOST_DESCRIBE_STRUCT(FinishedProcess, (),
                      (returncode, stdout, stderr, command, is_timed_out, is_output_already_logged))

// A command failed. Its text names the exit code and the command as a shell line, followed by the
// output cut in the middle.
class ProcessError : public ExpectedError {
  public:
    static constexpr std::string_view kDefaultHeadline = "Command failed with non-zero exit code";

    ProcessError(std::vector<std::string> command, std::string stdout, std::string stderr,
                 std::optional<int> returncode = std::nullopt, bool is_output_already_logged = false,
                 std::string headline = std::string(kDefaultHeadline), std::exception_ptr cause = nullptr);

    const std::vector<std::string>& command() const { return command_; }
    const std::string& stdout() const { return stdout_; }
    const std::string& stderr() const { return stderr_; }
    std::optional<int> returncode() const { return returncode_; }
    bool is_output_already_logged() const { return is_output_already_logged_; }
    // The first words of the text ("Command failed with non-zero exit code", "Command timed out"...).
    const std::string& headline() const { return headline_; }

    // "{headline} {exit code or None}. command=`{shell line}`", then, when asked, the output cut in
    // the middle to `output_truncation` characters (none: whole).
    std::string describe(bool is_output_included,
                         std::optional<std::size_t> output_truncation = kOutputTruncation) const;

  private:
    std::vector<std::string> command_;
    std::string stdout_;
    std::string stderr_;
    std::optional<int> returncode_;
    bool is_output_already_logged_;
    std::string headline_;
};

// The command ran past its time-out.
class ProcessTimeoutError : public ProcessError {
  public:
    ProcessTimeoutError(std::vector<std::string> command, std::string stdout, std::string stderr,
                        bool is_output_already_logged = false);
};

// The command could not be launched (missing program, bad working folder, invalid argument).
class ProcessSetupError : public ProcessError {
  public:
    ProcessSetupError(std::vector<std::string> command, std::string stdout, std::string stderr,
                      bool is_output_already_logged = false, std::exception_ptr cause = nullptr);
};

// A wait on a running command ended while the command was still running. Not a ProcessError: the
// command has not failed.
class ProcessWaitTimeoutError : public Error {
  public:
    ProcessWaitTimeoutError(std::vector<std::string> command, double timeout, std::string output,
                            std::string stderr);

    const std::vector<std::string>& command() const { return command_; }
    double timeout() const { return timeout_; }
    // Stdout received so far.
    const std::string& output() const { return output_; }
    const std::string& stderr() const { return stderr_; }

  private:
    std::vector<std::string> command_;
    double timeout_;
    std::string output_;
    std::string stderr_;
};

// An SSH connection failed (ssh exited with 255).
class RemoteCommandConnectionError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// A remote command was abandoned because its stop event was set.
class ShutdownError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The environment behind a process has stopped.
class EnvironmentStoppedError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

}  // namespace drovanel
