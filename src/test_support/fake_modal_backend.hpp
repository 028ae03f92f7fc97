#pragma once

// An in-process stand-in for Modal's service, for tests. Sandboxes hold a file map, tunnels and a
// process table; `exec` understands the few programs the provider runs (pidof, cat of /proc files,
// mkdir, kill, sshd) and hands every other command to a handler the test sets. Failures are
// scripted per call.

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "providers/modal/modal_backend.hpp"

namespace drovanel::test {

// A command's scripted behaviour: its output pieces and exit code (none: runs until killed).
struct FakeExecResult {
    std::vector<std::string> stdout_chunks;
    std::vector<std::string> stderr_chunks;
    std::optional<int> exit_code = 0;
};

class FakeContainerProcess final : public ModalContainerProcess {
  public:
    explicit FakeContainerProcess(FakeExecResult result)
        : stdout_(result.stdout_chunks.begin(), result.stdout_chunks.end()),
          stderr_(result.stderr_chunks.begin(), result.stderr_chunks.end()),
          exit_code_(result.exit_code) {}

    void write_stdin(std::string_view data) override {
        const std::lock_guard lock(mutex_);
        stdin_ += data;
    }
    void close_stdin() override {}
    std::optional<std::string> read_stdout_chunk() override { return pop(stdout_); }
    std::optional<std::string> read_stderr_chunk() override { return pop(stderr_); }
    std::optional<int> poll() override {
        const std::lock_guard lock(mutex_);
        ++poll_count_;
        return exit_code_;
    }
    int wait() override {
        const std::lock_guard lock(mutex_);
        return exit_code_.value_or(-1);
    }

    void finish(int code) {
        const std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    int poll_count() const {
        const std::lock_guard lock(mutex_);
        return poll_count_;
    }

  private:
    std::optional<std::string> pop(std::deque<std::string>& pieces) {
        const std::lock_guard lock(mutex_);
        if (pieces.empty()) return std::nullopt;
        auto piece = std::move(pieces.front());
        pieces.pop_front();
        return piece;
    }

    mutable std::mutex mutex_;
    std::deque<std::string> stdout_;
    std::deque<std::string> stderr_;
    std::optional<int> exit_code_;
    std::string stdin_;
    int poll_count_ = 0;
};

// A process in a sandbox's table.
struct FakeSandboxProcess {
    int pid = 0;
    int ppid = 0;
    // The program name as pidof matches it.
    std::string program;
    // "NAME=value" items.
    std::vector<std::string> environment;
};

class FakeSandbox final : public ModalSandbox {
  public:
    FakeSandbox(std::string id, std::string image_id, ModalImageDefinition image, ModalSandboxOptions options)
        : id_(std::move(id)),
          image_id_(std::move(image_id)),
          image_(std::move(image)),
          options_(std::move(options)) {
        for (const int port : options_.encrypted_ports) {
            tunnels_[port] = {
                .host = fmt::format("{}-{}.tunnel.test", id_, port), .port = 443, .is_encrypted = true};
        }
        for (const int port : options_.unencrypted_ports) {
            tunnels_[port] = {
                .host = fmt::format("r-{}.tunnel.test", id_), .port = 40000 + port, .is_encrypted = false};
        }
    }

    std::string object_id() const override { return id_; }
    std::optional<int> poll() override {
        const std::lock_guard lock(mutex_);
        if (poll_error_) std::rethrow_exception(poll_error_);
        return exit_code_;
    }
    int wait() override { return poll().value_or(-1); }
    void terminate() override {
        const std::lock_guard lock(mutex_);
        if (terminate_error_) std::rethrow_exception(terminate_error_);
        ++terminate_count_;
        if (!exit_code_) exit_code_ = 137;
    }
    std::map<int, ModalTunnel> tunnels() override {
        const std::lock_guard lock(mutex_);
        if (!tunnel_errors_.empty()) {
            auto error = tunnel_errors_.front();
            tunnel_errors_.pop_front();
            std::rethrow_exception(error);
        }
        return tunnels_;
    }
    std::shared_ptr<ModalContainerProcess> exec(const std::vector<std::string>& command,
                                                const ModalExecOptions& options = {}) override {
        FakeExecResult result;
        {
            const std::lock_guard lock(mutex_);
            exec_log_.push_back(command);
            exec_options_.push_back(options);
            if (auto built_in = run_built_in_locked(command)) {
                result = std::move(*built_in);
            } else if (handler_) {
                result = handler_(command);
            }
        }
        auto process = std::make_shared<FakeContainerProcess>(std::move(result));
        const std::lock_guard lock(mutex_);
        processes_.push_back(process);
        return process;
    }
    void make_directory(const std::string& path, bool /*parents*/) override {
        const std::lock_guard lock(mutex_);
        directories_.insert(path);
    }
    void write_file(const std::string& path, std::string_view content, bool is_appending) override {
        const std::lock_guard lock(mutex_);
        if (is_appending) {
            files_[path] += content;
        } else {
            files_[path] = std::string(content);
        }
    }
    std::string snapshot_filesystem() override {
        const std::lock_guard lock(mutex_);
        return fmt::format("im-snap-{}-{}", id_, ++snapshot_count_);
    }

    // ---- for tests ----
    const std::string& image_id() const { return image_id_; }
    const ModalImageDefinition& image() const { return image_; }
    const ModalSandboxOptions& options() const { return options_; }
    void set_exit_code(std::optional<int> code) {
        const std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    void fail_poll(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        poll_error_ = std::move(error);
    }
    void fail_terminate(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        terminate_error_ = std::move(error);
    }
    void fail_next_tunnels(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        tunnel_errors_.push_back(std::move(error));
    }
    void set_tunnel(int port, ModalTunnel tunnel) {
        const std::lock_guard lock(mutex_);
        tunnels_[port] = std::move(tunnel);
    }
    void add_process(FakeSandboxProcess process) {
        const std::lock_guard lock(mutex_);
        table_.push_back(std::move(process));
    }
    // Commands the built-in programs do not cover.
    void set_exec_handler(std::function<FakeExecResult(const std::vector<std::string>&)> handler) {
        const std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // How `kill PID` (without -9) ends.
    void set_kill_exit_code(int code) {
        const std::lock_guard lock(mutex_);
        kill_exit_code_ = code;
    }
    std::vector<std::vector<std::string>> exec_log() const {
        const std::lock_guard lock(mutex_);
        return exec_log_;
    }
    std::vector<ModalExecOptions> exec_options() const {
        const std::lock_guard lock(mutex_);
        return exec_options_;
    }
    std::map<std::string, std::string> files() const {
        const std::lock_guard lock(mutex_);
        return files_;
    }
    std::set<std::string> directories() const {
        const std::lock_guard lock(mutex_);
        return directories_;
    }
    int terminate_count() const {
        const std::lock_guard lock(mutex_);
        return terminate_count_;
    }

  private:
    std::optional<FakeExecResult> run_built_in_locked(const std::vector<std::string>& command) {
        if (command.empty()) return std::nullopt;
        const auto& program = command.front();
        if (program == "pidof" && command.size() == 2) {
            std::string pids;
            for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
                if (it->program == command[1]) pids += (pids.empty() ? "" : " ") + std::to_string(it->pid);
            }
            if (pids.empty()) return FakeExecResult{.stdout_chunks = {}, .stderr_chunks = {}, .exit_code = 1};
            return FakeExecResult{.stdout_chunks = {pids + "\n"}, .stderr_chunks = {}, .exit_code = 0};
        }
        if (program == "cat" && command.size() == 2) {
            for (const auto& process : table_) {
                if (command[1] == fmt::format("/proc/{}/stat", process.pid)) {
                    return FakeExecResult{
                        .stdout_chunks = {fmt::format("{} ({}) S {} 1 1 0 -1\n", process.pid,
                                                      process.program.substr(0, 15), process.ppid)},
                        .stderr_chunks = {},
                        .exit_code = 0};
                }
                if (command[1] == fmt::format("/proc/{}/environ", process.pid)) {
                    std::string items;
                    for (const auto& item : process.environment) items += item + '\0';
                    // Split across reads, as a pipe may deliver it.
                    const auto half = items.size() / 2;
                    return FakeExecResult{.stdout_chunks = {items.substr(0, half), items.substr(half)},
                                          .stderr_chunks = {},
                                          .exit_code = 0};
                }
            }
            if (command[1].starts_with("/proc/")) {
                return FakeExecResult{
                    .stdout_chunks = {}, .stderr_chunks = {"No such file or directory\n"}, .exit_code = 1};
            }
            const auto file = files_.find(command[1]);
            if (file == files_.end())
                return FakeExecResult{.stdout_chunks = {}, .stderr_chunks = {}, .exit_code = 1};
            return FakeExecResult{.stdout_chunks = {file->second}, .stderr_chunks = {}, .exit_code = 0};
        }
        if (program == "mkdir") {
            directories_.insert(command.back());
            return FakeExecResult{};
        }
        if (program == "kill") {
            const bool is_forced = command.size() == 3 && command[1] == "-9";
            const auto pid = command.back();
            std::erase_if(table_, [&](const FakeSandboxProcess& p) {
                return std::to_string(p.pid) == pid && (is_forced || kill_exit_code_ == 0);
            });
            return FakeExecResult{
                .stdout_chunks = {}, .stderr_chunks = {}, .exit_code = is_forced ? 0 : kill_exit_code_};
        }
        if (program == "/usr/sbin/sshd") {
            return FakeExecResult{.stdout_chunks = {}, .stderr_chunks = {}, .exit_code = std::nullopt};
        }
        return std::nullopt;
    }

    const std::string id_;
    const std::string image_id_;
    const ModalImageDefinition image_;
    const ModalSandboxOptions options_;

    mutable std::mutex mutex_;
    std::optional<int> exit_code_;
    std::exception_ptr poll_error_;
    std::exception_ptr terminate_error_;
    std::deque<std::exception_ptr> tunnel_errors_;
    std::map<int, ModalTunnel> tunnels_;
    std::vector<FakeSandboxProcess> table_;
    std::function<FakeExecResult(const std::vector<std::string>&)> handler_;
    int kill_exit_code_ = 0;
    std::vector<std::vector<std::string>> exec_log_;
    std::vector<ModalExecOptions> exec_options_;
    std::vector<std::shared_ptr<FakeContainerProcess>> processes_;
    std::map<std::string, std::string> files_;
    std::set<std::string> directories_;
    int terminate_count_ = 0;
    int snapshot_count_ = 0;
};

struct FakeApp {
    std::string id;
    std::string name;
    bool is_detached = false;
    bool is_running = false;
    ModalOutputManager* output = nullptr;
};

class FakeModalBackend final : public ModalBackend {
  public:
    ProviderStatusTypes get_status() override {
        OkStatus status;
        status.message = "fake Modal";
        return status;
    }

    ModalAppRun run_app(const std::string& name, bool is_detached, ModalOutputManager* output) override {
        FakeApp app;
        {
            const std::lock_guard lock(mutex_);
            app = {.id = fmt::format("ap-{}", ++app_count_),
                   .name = name,
                   .is_detached = is_detached,
                   .is_running = true,
                   .output = output};
            apps_.push_back(app);
        }
        if (output) output->on_app_page_url(fmt::format("https://modal.test/apps/{}", app.id));
        return {.app_id = app.id, .app_name = app.name};
    }

    void stop_app(const std::string& app_id) override {
        const std::lock_guard lock(mutex_);
        for (auto& app : apps_) {
            if (app.id == app_id) {
                app.is_running = false;
                app.output = nullptr;
            }
        }
    }

    std::shared_ptr<ModalSandbox> create_sandbox(const std::string& app_id, const ModalImageDefinition& image,
                                                 const ModalSandboxOptions& options) override {
        std::shared_ptr<FakeSandbox> sandbox;
        ModalOutputManager* output = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (!create_failures_.empty()) {
                auto failure = create_failures_.front();
                create_failures_.pop_front();
                ++create_attempts_;
                std::rethrow_exception(failure);
            }
            ++create_attempts_;
            const auto* from_id = std::get_if<ModalImageFromId>(&image.base);
            const auto image_id =
                from_id && image.layers.empty() ? from_id->image_id : fmt::format("im-{}", ++image_count_);
            sandbox = std::make_shared<FakeSandbox>(fmt::format("sb-{}", ++sandbox_count_), image_id, image,
                                                    options);
            if (on_create_) on_create_(*sandbox);
            sandboxes_[sandbox->object_id()] = sandbox;
            for (const auto& app : apps_) {
                if (app.id == app_id && app.is_running) output = app.output;
            }
        }
        if (output) output->print_log(fmt::format("Building image {}\n", sandbox->image_id()));
        return sandbox;
    }

    std::string image_id_of(const ModalSandbox& sandbox) override {
        return dynamic_cast<const FakeSandbox&>(sandbox).image_id();
    }

    std::shared_ptr<ModalSandbox> lookup_sandbox(const std::string& sandbox_id) override {
        const std::lock_guard lock(mutex_);
        if (lookup_error_) std::rethrow_exception(lookup_error_);
        const auto found = sandboxes_.find(sandbox_id);
        if (found == sandboxes_.end()) return nullptr;
        return found->second;
    }

    // ---- for tests ----
    void fail_next_create(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        create_failures_.push_back(std::move(error));
    }
    void fail_lookup(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        lookup_error_ = std::move(error);
    }
    // Runs on each new sandbox before it is handed out.
    void on_create(std::function<void(FakeSandbox&)> hook) {
        const std::lock_guard lock(mutex_);
        on_create_ = std::move(hook);
    }
    void forget_sandbox(const std::string& sandbox_id) {
        const std::lock_guard lock(mutex_);
        sandboxes_.erase(sandbox_id);
    }
    std::shared_ptr<FakeSandbox> sandbox(const std::string& sandbox_id) const {
        const std::lock_guard lock(mutex_);
        const auto found = sandboxes_.find(sandbox_id);
        return found == sandboxes_.end() ? nullptr : found->second;
    }
    std::vector<std::shared_ptr<FakeSandbox>> sandboxes() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<FakeSandbox>> all;
        for (const auto& [id, sandbox] : sandboxes_) all.push_back(sandbox);
        return all;
    }
    std::vector<FakeApp> apps() const {
        const std::lock_guard lock(mutex_);
        return apps_;
    }
    int create_attempts() const {
        const std::lock_guard lock(mutex_);
        return create_attempts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<FakeApp> apps_;
    std::map<std::string, std::shared_ptr<FakeSandbox>> sandboxes_;
    std::deque<std::exception_ptr> create_failures_;
    std::exception_ptr lookup_error_;
    std::function<void(FakeSandbox&)> on_create_;
    int app_count_ = 0;
    int sandbox_count_ = 0;
    int image_count_ = 0;
    int create_attempts_ = 0;
};

}  // namespace drovanel::test
