#include "interfaces/environments/provider.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/process_errors.hpp"
#include "core/serialization/exception_registry.hpp"
#include "core/serialization/serialized_exception.hpp"

namespace drovanel {

ProviderIsDownError::~ProviderIsDownError() = default;
TaskSpecificContext::~TaskSpecificContext() = default;
EnvironmentProvider::~EnvironmentProvider() = default;

namespace {

class DiscardingTaskSpecificContext final : public TaskSpecificContext {
  public:
    void emit_warning(const std::string& /*message*/) override {}
};

[[maybe_unused]] const bool kAreProviderErrorTypesRegistered = [] {
    register_provider_error_types();
    return true;
}();

DownStatus down_status(std::string message) {
    DownStatus status;
    status.message = std::move(message);
    return status;
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

TaskSpecificContext& default_task_specific_context() {
    static DiscardingTaskSpecificContext context;
    return context;
}

void emit_environment_setup_event(analytics::DrovanelPosthogEvent name,
                                  const std::optional<TaskID>& task_id) {
    if (!task_id) return;
    analytics::emit_posthog_event(
        analytics::PosthogEventModel<>{.name = name,
                                       .component = analytics::ProductComponent::ENVIRONMENT_SETUP,
                                       .task_id = task_id->str()});
}

void EnvironmentProvider::cleanup_at_startup(const std::string& environment_prefix) {
    cleanup(environment_prefix);
}

DockerNotAvailableStatus::DockerNotAvailableStatus(std::string text)
    : DownStatus(down_status(std::move(text))) {}
DockerDaemonNotRunningStatus::DockerDaemonNotRunningStatus(std::string text)
    : DownStatus(down_status(std::move(text))) {}
DockerPermissionDeniedStatus::DockerPermissionDeniedStatus(std::string text)
    : DownStatus(down_status(std::move(text))) {}

ProviderStatusTypes get_docker_status(ConcurrencyGroup& concurrency_group, Seconds timeout) {
    try {
        concurrency_group.run_process_to_completion({"docker", "ps"},
                                                    {.is_checked = true, .timeout = timeout});
    } catch (const ProcessError& error) {
        // The error's whole text: headline, exit code, command and output.
        const std::string text = error.what();
        const std::string lowered = lower_case(text);
        if (lowered.find("permission denied") != std::string::npos) return DockerPermissionDeniedStatus();
        if (lowered.find("cannot connect") != std::string::npos ||
            lowered.find("daemon") != std::string::npos)
            return DockerDaemonNotRunningStatus();
        return DockerNotAvailableStatus(text);
    }
    OkStatus status;
    status.message = "Docker is available";
    return status;
}

std::string provider_unavailable_message(const DownStatus& status) {
    std::string message = "Provider is unavailable: " + status.message;
    if (status.details && !status.details->empty()) {
        message += " (details: " + json::Json(*status.details).dump() + ")";
    }
    return message;
}

namespace provider_detail {

void check_provider_health_after(const Environment& environment, const std::type_info& environment_type,
                                 const std::exception_ptr& failure) {
    const ProviderHealthCheck& check = environment.provider_health_check();
    if (!check) return;
    log::debug("Checking provider health: {}", demangled_name(environment_type));
    ProviderStatusTypes status;
    try {
        status = check();
    } catch (...) {
        log_exception(failure, "Provider health check failed");
        throw;
    }
    if (const auto* down = std::get_if<DownStatus>(&status)) {
        log::debug("Provider is down");
        throw ProviderIsDownError(provider_unavailable_message(*down), failure);
    }
    log::debug("Provider health check passed");
}

}  // namespace provider_detail

void register_provider_error_types() {
    static const bool is_done = [] {
        register_exception_type<ProviderIsDownError>("drovanel.interfaces.environments.ProviderIsDownError");
        return true;
    }();
    (void)is_done;
}

}  // namespace drovanel
