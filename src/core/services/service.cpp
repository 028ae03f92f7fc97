#include "core/services/service.hpp"

#include <stdexcept>
#include <typeinfo>

#include "core/log/log_exception.hpp"

namespace drovanel {

Service::Service(std::shared_ptr<ConcurrencyGroup> concurrency_group)
    : concurrency_group_(std::move(concurrency_group)) {
    if (concurrency_group_ == nullptr) {
        throw std::invalid_argument("A service needs a concurrency group");
    }
}

std::string Service::class_name() const {
    std::string name = demangled_name(typeid(*this));
    // "drovanel::ConfigService" -> "ConfigService"; template arguments may hold "::" too.
    auto end = name.find('<');
    auto last = name.rfind("::", end);
    return last == std::string::npos ? name : name.substr(last + 2);
}

void Service::timed_start(const ServiceRunOptions& options) {
    if (options.log_runtimes) {
        log_runtime("SERVICES.start." + class_name(), [this] { start(); });
    } else {
        start();
    }
}

void Service::timed_stop(const ServiceRunOptions& options) {
    if (options.log_runtimes) {
        log_runtime("SERVICES.stop." + class_name(), [this] { stop(); });
    } else {
        stop();
    }
}

void Service::stop_after_failure(const ServiceRunOptions& options) noexcept {
    try {
        timed_stop(options);
    } catch (...) {
        log_exception(std::current_exception(), "Stopping {} failed after its scope had failed",
                      class_name());
    }
}

}  // namespace drovanel
