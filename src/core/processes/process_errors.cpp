#include "core/processes/process_errors.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/processes/shell_quote.hpp"
#include "core/secrets/url_credentials.hpp"
#include "core/text/utf8.hpp"

namespace drovanel {

namespace process_errors_detail {

// 8000 -> "8_000".
std::string with_thousands_underscores(std::size_t value) {
    std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += '_';
        }
        grouped += digits[i];
    }
    return grouped;
}

std::string describe(const std::string& headline, std::optional<int> returncode,
                     const std::vector<std::string>& command, const std::string& stdout,
                     const std::string& stderr, bool is_output_included,
                     std::optional<std::size_t> output_truncation) {
    // A token in a URL, in the command or in what it printed, stays out of the text.
    std::string text = fmt::format("{} {}. command=`{}`", headline,
                                   returncode.has_value() ? std::to_string(*returncode) : std::string("None"),
                                   redact_url_credentials(shell_join(command)));
    if (is_output_included) {
        std::string output = redact_url_credentials(stdout + "\n" + stderr);
        text += "\noutput:\n";
        text += output_truncation.has_value() ? maybe_truncate_middle(output, *output_truncation) : output;
    }
    return text;
}

}  // namespace process_errors_detail

std::string maybe_truncate_middle(std::string_view output, std::size_t size) {
    if (size <= 1000) {
        throw std::invalid_argument("This doesn't handle small sizes nicely");
    }
    std::size_t length = count_code_points(output);
    if (length < size) {
        return std::string(output);
    }
    std::string marker = "\n... OUTPUT TRUNCATED DUE TO BEING OVER " +
                         process_errors_detail::with_thousands_underscores(size) + " CHARACTERS ...\n";
    std::size_t kept = (size - marker.size()) / 2 - 1;
    std::size_t head_end = code_point_offset(output, kept);
    std::size_t tail_start = code_point_offset(output, length - kept);
    return std::string(output.substr(0, head_end)) + marker + std::string(output.substr(tail_start));
}

std::string truncate_command(std::string_view command, std::size_t num_chars) {
    std::string_view first_line = command.substr(0, command.find('\n'));
    bool is_cut = first_line.size() < command.size();
    if (count_code_points(first_line) > num_chars) {
        first_line = first_line.substr(0, code_point_offset(first_line, num_chars));
        is_cut = true;
    }
    std::string result(first_line);
    if (is_cut) {
        result += "... (truncated)";
    }
    return result;
}

const FinishedProcess& FinishedProcess::check() const {
    if (is_timed_out) {
        throw ProcessTimeoutError(command, stdout, stderr, is_output_already_logged);
    }
    if (returncode != 0) {
        throw ProcessError(command, stdout, stderr, returncode, is_output_already_logged);
    }
    return *this;
}

ProcessError::ProcessError(std::vector<std::string> command, std::string stdout, std::string stderr,
                           std::optional<int> returncode, bool is_output_already_logged, std::string headline,
                           std::exception_ptr cause)
    : BaseException(cause),
      ExpectedError(process_errors_detail::describe(headline, returncode, command, stdout, stderr, true,
                                                    kOutputTruncation),
                    cause),
      command_(std::move(command)),
      stdout_(std::move(stdout)),
      stderr_(std::move(stderr)),
      returncode_(returncode),
      is_output_already_logged_(is_output_already_logged),
      headline_(std::move(headline)) {}

std::string ProcessError::describe(bool is_output_included,
                                   std::optional<std::size_t> output_truncation) const {
    return process_errors_detail::describe(headline_, returncode_, command_, stdout_, stderr_,
                                           is_output_included, output_truncation);
}

ProcessTimeoutError::ProcessTimeoutError(std::vector<std::string> command, std::string stdout,
                                         std::string stderr, bool is_output_already_logged)
    : BaseException(nullptr),
      ProcessError(std::move(command), std::move(stdout), std::move(stderr), std::nullopt,
                   is_output_already_logged, "Command timed out") {}

ProcessSetupError::ProcessSetupError(std::vector<std::string> command, std::string stdout, std::string stderr,
                                     bool is_output_already_logged, std::exception_ptr cause)
    : BaseException(cause),
      ProcessError(std::move(command), std::move(stdout), std::move(stderr), std::nullopt,
                   is_output_already_logged, "Command failed to start", cause) {}

ProcessWaitTimeoutError::ProcessWaitTimeoutError(std::vector<std::string> command, double timeout,
                                                 std::string output, std::string stderr)
    : BaseException(nullptr),
      Error(fmt::format("Command `{}` was still running after a wait of {} seconds",
                        redact_url_credentials(shell_join(command)), timeout)),
      command_(std::move(command)),
      timeout_(timeout),
      output_(std::move(output)),
      stderr_(std::move(stderr)) {}

}  // namespace drovanel
