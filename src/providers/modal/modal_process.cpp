#include "providers/modal/modal_process.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/platform_errors.hpp"
#include "providers/modal/modal_errors.hpp"

namespace drovanel {

namespace {

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

// Everything the command prints, and its exit code.
std::pair<std::string, int> run_to_end(ModalSandbox& sandbox, const std::vector<std::string>& command,
                                       const ModalExecOptions& options = {}) {
    const auto process = sandbox.exec(command, options);
    std::string output;
    while (auto chunk = process->read_stdout_chunk()) output += *chunk;
    while (process->read_stderr_chunk()) {
    }
    return {std::move(output), process->wait()};
}

std::optional<int> parse_pid(std::string_view word) {
    if (word.empty() || word.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto part =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

SubprocessError::SubprocessError(const std::string& message, std::optional<std::string> stderr_text,
                                 std::optional<std::string> stdout_text)
    : Error([&] {
          std::string text = message;
          if (stdout_text && !stdout_text->empty()) text += "\nSTDOUT:\n" + *stdout_text;
          if (stderr_text && !stderr_text->empty()) text += "\nSTDERR:\n" + *stderr_text;
          return text;
      }()),
      message_(message),
      stderr_(std::move(stderr_text)),
      stdout_(std::move(stdout_text)) {}

OutputLines::OutputLines(std::function<std::optional<std::string>()> read_chunk)
    : read_chunk_(std::move(read_chunk)) {}

std::optional<std::string> OutputLines::next() {
    while (true) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return line;
        }
        if (is_ended_) {
            if (pending_.empty()) return std::nullopt;
            return std::exchange(pending_, {});
        }
        auto chunk = read_chunk_();
        if (chunk) {
            pending_ += *chunk;
        } else {
            is_ended_ = true;
        }
    }
}

std::string SandboxProcess::check_output() {
    const auto code = wait();
    const auto output = read_stdout();
    if (code.value_or(0) != 0) {
        throw SubprocessError(fmt::format("Failed to run a process. Return code: {}", *code), read_stderr(),
                              output);
    }
    return output;
}

namespace modal_process_detail {

std::vector<int> parse_pid_list(std::string_view text) {
    std::vector<int> pids;
    for (auto word : split(text, ' ')) {
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) word.remove_suffix(1);
        if (const auto pid = parse_pid(word)) pids.push_back(*pid);
    }
    return pids;
}

std::optional<int> parent_pid_from_stat(std::string_view stat) {
    // "pid (name) state ppid ...": the name may hold anything, so the fields are read after its
    // last ')'.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    const auto fields = split(stat.substr(name_end + 1), ' ');
    if (fields.size() < 2) return std::nullopt;
    return parse_pid(fields[1]);
}

bool has_environment_item(std::string_view environ, std::string_view item) {
    const auto items = split(environ, '\0');
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace modal_process_detail

std::vector<int> find_tagged_root_processes(ModalSandbox& sandbox, const std::string& program,
                                            const std::string& tag_item) {
    using namespace modal_process_detail;
    // pidof and cat take the program name and paths as arguments: nothing is read by a shell.
    const auto [pid_list, pidof_code] = run_to_end(sandbox, {"pidof", program});
    if (pidof_code != 0) return {};
    std::vector<int> found;
    for (const int pid : parse_pid_list(pid_list)) {
        const auto [stat, stat_code] = run_to_end(sandbox, {"cat", fmt::format("/proc/{}/stat", pid)});
        if (stat_code != 0 || parent_pid_from_stat(stat) != 0) continue;  // ended meanwhile, or a child
        const auto [environ, environ_code] =
            run_to_end(sandbox, {"cat", fmt::format("/proc/{}/environ", pid)});
        if (environ_code == 0 && has_environment_item(environ, tag_item)) found.push_back(pid);
    }
    return found;
}

ModalProcess::ModalProcess(std::shared_ptr<ModalBackend> backend, std::shared_ptr<ModalSandbox> sandbox,
                           std::shared_ptr<ModalContainerProcess> process, std::string sandbox_id,
                           std::vector<std::string> command, std::string tag, ProcessWaitTiming timing)
    : backend_(std::move(backend)),
      sandbox_(std::move(sandbox)),
      process_(std::move(process)),
      sandbox_id_(std::move(sandbox_id)),
      command_(std::move(command)),
      timing_(std::move(timing)) {
    if (command_.empty()) throw ValueError("A sandbox process needs a command");
    const auto pids = find_tagged_root_processes(*sandbox_, command_.front(),
                                                 fmt::format("{}={}", kProcessTagVariable, tag));
    if (pids.size() > 1) {
        throw ModalProcessPidError(fmt::format("Expected no more than 1 PID, got {} with tag {}: pids {}",
                                               pids.size(), tag, fmt::join(pids, ", ")));
    }
    if (pids.size() == 1) {
        pid_ = pids.front();
        log::info("PID: {}", *pid_);
    }
}

log::FieldList ModalProcess::get_extra_logger_context() const {
    return {{"sandbox_id", sandbox_id_}, {"provider", "MODAL"}};
}

std::string ModalProcess::read_stdout() {
    while (auto chunk = process_->read_stdout_chunk()) stdout_pieces_.push_back(std::move(*chunk));
    return joined(stdout_pieces_);
}

std::string ModalProcess::read_stderr() {
    while (auto chunk = process_->read_stderr_chunk()) stderr_pieces_.push_back(std::move(*chunk));
    return joined(stderr_pieces_);
}

OutputLines ModalProcess::stream_stdout() {
    return OutputLines([this]() -> std::optional<std::string> {
        auto chunk = process_->read_stdout_chunk();
        if (chunk) stdout_pieces_.push_back(*chunk);
        return chunk;
    });
}

OutputLines ModalProcess::stream_stderr() {
    return OutputLines([this]() -> std::optional<std::string> {
        auto chunk = process_->read_stderr_chunk();
        if (chunk) stderr_pieces_.push_back(*chunk);
        return chunk;
    });
}

std::optional<int> ModalProcess::returncode() {
    return process_->poll();
}

std::optional<int> ModalProcess::poll() {
    return process_->poll();
}

std::string ModalProcess::wait_and_read(std::optional<std::chrono::duration<double>> /*timeout*/) {
    throw NotImplementedError("wait_and_read is not supported for modal processes");
}

std::optional<int> ModalProcess::wait(std::optional<std::chrono::duration<double>> timeout) {
    constexpr std::chrono::duration<double> kPollInterval{0.1};
    const auto start = timing_.now();
    while (true) {
        if (auto code = process_->poll()) return code;
        if (timeout && timing_.now() - start >= *timeout) return std::nullopt;
        if (timing_.sleep) {
            timing_.sleep(kPollInterval);
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

void ModalProcess::terminate(double force_kill_seconds) {
    if (!pid_) return;
    std::shared_ptr<ModalSandbox> sandbox;
    try {
        sandbox = backend_->lookup_sandbox(sandbox_id_);
    } catch (const ModalSandboxTimeoutError&) {
        return;
    } catch (const ModalSandboxTerminatedError&) {
        return;
    }
    if (!sandbox) return;
    const ModalExecOptions options{
        .timeout = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(force_kill_seconds))),
        .workdir = std::nullopt,
    };
    const auto pid_text = std::to_string(*pid_);
    if (sandbox->exec({"kill", pid_text}, options)->wait() != 0) {
        sandbox->exec({"kill", "-9", pid_text}, options)->wait();
    }
    pid_.reset();
}

}  // namespace drovanel
