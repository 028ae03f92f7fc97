#include "agents/hello/hello_agent.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/utils/text.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace hello_agent_detail {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kOnlyChatText = "The demo agent handles only chat messages";

}  // namespace hello_agent_detail

HelloAgent::HelloAgent(DefaultAgentWrapperFields fields, HelloAgentConfig hello_config)
    : DefaultAgentWrapper(std::move(fields)),
      config(std::move(hello_config)),
      shutdown_event_(ShutdownEvent::from_parent(concurrency_group().shutdown_event())) {}

HelloAgent::~HelloAgent() {
    shutdown_event_->set();
    if (worker_ == nullptr) return;
    try {
        if (const auto process = running_process(); process != nullptr && !process->is_finished()) {
            process->terminate();
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to stop the demo agent's command");
    }
    try {
        worker_->join();
    } catch (...) {  // NOLINT(bugprone-empty-catch): poll and wait report the worker's failure
    }
}

void HelloAgent::start(const std::map<std::string, Secret>& secrets,
                       std::function<std::optional<AnthropicCredentials>()> /*get_anthropic_credentials*/) {
    // The thread is unchecked: its failure is the agent's (poll, wait), not the environment's.
    worker_ = concurrency_group().start_new_thread(
        [this, secrets] {
            try {
                process_message_queue(secrets);
            } catch (...) {
                // Recorded before the thread ends, so that whoever output_ready wakes finds it.
                const std::lock_guard lock(worker_mutex_);
                recorded_exception_ = std::current_exception();
                set_exit_code(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
                throw;
            }
        },
        {.name = "HelloAgentMessageProcessing", .is_checked = false});
}

bool HelloAgent::do_push_message(const AnyMessage& message) {
    if (message.holds<ChatInputUserMessage>()) {
        log::info("Received user input message: {}", message.dump({}).dump());
        input_queue_.put(message);
    } else if (message.holds<StopAgentUserMessage>()) {
        stop(message);
    } else if (message.holds<CommandInputUserMessage>() || message.holds<CompactTaskUserMessage>()) {
        refuse(message);
    } else {
        // The run loop hands these to every agent: none may fail the task.
        log::info("The demo agent ignores {}", message.object_type());
    }
    return true;
}

void HelloAgent::stop(const AnyMessage& message) {
    log::info("Stopping agent");
    handle_user_message(message, [&] {
        shutdown_event_->set();
        wait(kHelloAgentStopTimeoutSeconds);
        set_exit_code(AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT);
    });
}

void HelloAgent::refuse(const AnyMessage& message) {
    log::info("The demo agent refuses {}", message.object_type());
    RequestStartedAgentMessage started;
    started.request_id = message.base().message_id;
    output_message_queue().put(started);
    output_message_queue().put(serialize_agent_wrapper_error(
        std::make_exception_ptr(IllegalOperationError(std::string(hello_agent_detail::kOnlyChatText))),
        message, false));
}

void HelloAgent::process_message_queue(const std::map<std::string, Secret>& secrets) {
    std::vector<int> descriptors;
    input_queue_.add_wait_descriptors(descriptors);
    // Sleeps until a chat or the shutdown comes, whichever is first.
    while (!wait_for_descriptors(descriptors, shutdown_event_.get(), std::nullopt)) {
        const std::optional<AnyMessage> message = input_queue_.get_nowait();
        if (!message) continue;
        handle_user_message(*message, [&] { run_command(*message, secrets); });
    }
}

void HelloAgent::run_command(const AnyMessage& message, const std::map<std::string, Secret>& secrets) {
    const auto* chat = message.get_if<ChatInputUserMessage>();
    // Two arguments and no shell: the text reaches the command as typed, however many words it holds.
    // The turn's own exec.
    auto process = environment.run_process_in_background({config.command, chat->text.value_or("")},
                                                         {.secrets = secrets});
    {
        const std::lock_guard lock(worker_mutex_);
        current_process_ = process;
    }
    read_output(*process);
    // Ended by terminate: the request is answered as stopped, as for any agent ended by a signal.
    if (shutdown_event_->is_set()) {
        const int exit_code = process->wait(kHelloAgentWaitLimit);
        if (exit_code == AGENT_EXIT_CODE_FROM_SIGTERM || exit_code == AGENT_EXIT_CODE_FROM_SIGINT) {
            throw AgentClientError(fmt::format("The command was ended with exit code {}", exit_code),
                                   exit_code);
        }
    }
}

void HelloAgent::read_output(RunningProcess& process) {
    OutputLineStream lines = process.stream_stdout_and_stderr();
    while (const std::optional<OutputLine> output = lines.next()) {
        if (!output->is_stdout) continue;
        const std::string text = strip_whitespace(output->line);
        const AssistantMessageID assistant_message_id(generate_id());

        ResponseBlockAgentMessage response;
        response.assistant_message_id = assistant_message_id;
        response.content = {TextBlock{.text = text}};
        output_message_queue().put(std::move(response));

        // One path component: the task keeps its artifacts by plain file name. One exec per line: the
        // artifact's URL names the file in the container, where the runner reads it.
        const std::string name = fmt::format("hello_output_{}.txt", assistant_message_id.str());
        const std::string path = fmt::format("{}/{}", kHelloArtifactsFolder, name);
        environment.write_atomically(path, hello_agent_detail::kTemporarySuffix, text);
        UpdatedArtifactAgentMessage updated;
        updated.artifact.name = name;
        updated.artifact.url = "file://" + path;
        output_message_queue().put(std::move(updated));
    }
}

std::exception_ptr HelloAgent::record_worker_failure() {
    std::exception_ptr failure = worker_ != nullptr ? worker_->exception_raw() : nullptr;
    const std::lock_guard lock(worker_mutex_);
    if (failure != nullptr) {
        recorded_exception_ = failure;
        set_exit_code(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
    }
    return recorded_exception_;
}

std::shared_ptr<RunningProcess> HelloAgent::running_process() {
    const std::lock_guard lock(worker_mutex_);
    return current_process_;
}

std::optional<int> HelloAgent::poll() {
    record_worker_failure();
    return DefaultAgentWrapper::poll();
}

int HelloAgent::wait(double timeout_seconds) {
    const Seconds limit = std::min(Seconds(timeout_seconds), kHelloAgentWaitLimit);
    const auto crash = [this](std::exception_ptr failure) {
        if (const auto process = running_process(); process != nullptr && !process->is_finished()) {
            process->terminate();
        }
        throw AgentCrashed("Agent crashed", std::nullopt, std::nullopt, std::move(failure));
    };
    if (std::exception_ptr failure = record_worker_failure()) crash(failure);

    if (const auto process = running_process()) {
        const int exit_code = process->wait(limit);
        // A stop's 5 and a failure's 6 stay what the agent reports.
        if (!DefaultAgentWrapper::poll()) set_exit_code(exit_code);
    }
    if (worker_ != nullptr) {
        try {
            worker_->join(limit);
        } catch (...) {
            crash(record_worker_failure());
        }
        if (worker_->is_alive()) {
            throw UncleanTerminationAgentError("Message processing thread did not finish in time");
        }
    }
    return DefaultAgentWrapper::poll().value_or(0);
}

void HelloAgent::do_terminate(double force_kill_seconds) {
    shutdown_event_->set();
    if (const auto process = running_process(); process != nullptr && !process->is_finished()) {
        try {
            process->terminate(Seconds(force_kill_seconds));
        } catch (const ProcessWaitTimeoutError&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "The demo agent's command did not end within {} seconds", force_kill_seconds);
        }
    }
    wait(force_kill_seconds);
}

}  // namespace drovanel
