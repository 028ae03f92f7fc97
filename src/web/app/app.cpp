#include "web/app/app.hpp"

#include "config/resources.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/shutting_down.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "core/utils/constants.hpp"
#include "services/config_service/config_service.hpp"
#include "services/project/default_project_service.hpp"
#include "services/project/project_service.hpp"
#include "web/auth/session_token.hpp"

namespace drovanel::web {
namespace {

constexpr double kUploadWaitSeconds = 5.0;

// The settings of the environment, read at the first call and kept: nothing changes the program's
// environment while it serves, and reading it is most of the cost of a small request.
class KeptSettings {
  public:
    DrovanelSettings get() {
        // A failed read is not kept: the next call reads again.
        std::call_once(once_, [&] { settings_.emplace(DrovanelSettings::load()); });
        return *settings_;
    }

  private:
    std::once_flag once_;
    std::optional<DrovanelSettings> settings_;
};

const CompleteServiceCollection& services_of(const App& app) {
    if (!app.state.services) throw AssertionError("The services are read outside the application's lifespan");
    return *app.state.services;
}

}  // namespace

StreamSlots::Slot StreamSlots::try_take(std::size_t limit) {
    {
        const std::lock_guard lock(count_->mutex);
        if (count_->held >= limit) return nullptr;
        ++count_->held;
    }
    // Points at the count and deletes nothing: its deleter gives the place back.
    return Slot(static_cast<const void*>(count_.get()), [count = count_](const void*) {
        const std::lock_guard lock(count->mutex);
        --count->held;
    });
}

std::size_t StreamSlots::held() const {
    const std::lock_guard lock(count_->mutex);
    return count_->held;
}

std::shared_ptr<MutableEvent> process_shutdown_event() {
    static const auto event = std::make_shared<Event>();
    return event;
}

Providers Providers::defaults() {
    Providers providers;
    providers.get_settings = [kept = std::make_shared<KeptSettings>()] { return kept->get(); };
    providers.services_factory = [](ConcurrencyGroup& group, const DrovanelSettings& settings) {
        return get_services(group, settings);
    };
    providers.shutdown_event = [] { return process_shutdown_event(); };
    providers.get_services_from_request_or_websocket =
        [](const App& app, const HttpRequest&) -> const CompleteServiceCollection& {
        return services_of(app);
    };
    providers.get_root_concurrency_group = [](const App& app, const HttpRequest&) -> ConcurrencyGroup& {
        if (app.state.root_concurrency_group == nullptr)
            throw AssertionError("The root group is read outside the application's lifespan");
        return *app.state.root_concurrency_group;
    };
    providers.get_user_session = [](const App& app, const HttpRequest& request,
                                    const DrovanelSettings& settings) {
        const CompleteServiceCollection& services =
            app.providers.get_services_from_request_or_websocket(app, request);
        return resolve_user_session(request, RequestKind::HTTP, settings, *services.data_model_service,
                                    services.config_service.get());
    };
    providers.get_user_session_for_websocket = [](const App& app, const HttpRequest& request,
                                                  const DrovanelSettings& settings) {
        const CompleteServiceCollection& services =
            app.providers.get_services_from_request_or_websocket(app, request);
        return resolve_user_session(request, RequestKind::WEBSOCKET, settings, *services.data_model_service,
                                    services.config_service.get());
    };
    providers.get_resource_root = [] { return resource_root(); };
    providers.register_on_startup = [](App& app, std::function<void()> callback) {
        app.startup_hook = std::move(callback);
    };
    return providers;
}

void register_on_startup(App& app, std::function<void()> callback) {
    app.providers.register_on_startup(app, std::move(callback));
}

std::string mask_url_password(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t at = url.rfind('@', authority_end);
    if (at == std::string_view::npos || at < authority) return std::string(url);
    const std::size_t colon = url.find(':', authority);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

namespace {

void activate_stored_projects(const CompleteServiceCollection& services) {
    services.data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
        for (const Project& project : transaction.get_projects())
            services.project_service->activate_project(project);
    });
}

void open_initial_project(const CompleteServiceCollection& services, const std::filesystem::path& path) {
    log::info("Setting initial project from CLI: {}", path.string());
    services.data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
        const Project project =
            services.project_service->initialize_project(path, ANONYMOUS_ORGANIZATION_REFERENCE, transaction);
        services.project_service->activate_project(project);
        update_most_recently_used_project(project.object_id);
    });
}

// The last step of every lifespan, also after a failed start-up: reports may still be uploading
// their attachments.
void wait_for_uploads_if_reporting(const std::shared_ptr<ConfigService>& config_service) {
    set_is_shutting_down();
    if (config_service == nullptr) return;
    bool is_error_reporting_enabled = false;
    try {
        is_error_reporting_enabled = config_service->get_user_config().is_error_reporting_enabled;
    } catch (...) {
        log_exception(std::current_exception(), "Error while shutting down services and concurrency groups");
        throw;
    }
    if (!is_error_reporting_enabled) return;
    try {
        reporting::wait_for_s3_uploads(kUploadWaitSeconds, true);
    } catch (...) {
        log_exception(std::current_exception(), "Error in waiting for S3 uploads");
        throw;
    }
}

}  // namespace

void lifespan(App& app, const std::function<void()>& serve) {
    std::shared_ptr<ConfigService> started_config_service;
    const auto finish = [&] { wait_for_uploads_if_reporting(started_config_service); };
    try {
        const DrovanelSettings settings = app.providers.get_settings();
        // A token the browser could never send back fails start-up, before any service runs.
        check_session_token_setting(settings);
        ConcurrencyGroup root("lifespan");
        root.run([&] {
            const CompleteServiceCollection services = app.providers.services_factory(root, settings);
            services.run_all(
                [&] {
                    app.state.services = services;
                    app.state.root_concurrency_group = &root;
                    app.shutdown_event = app.providers.shutdown_event();

                    activate_stored_projects(services);
                    if (app.state.initial_project) open_initial_project(services, *app.state.initial_project);
                    if (settings.SERVE_STATIC_FILES_DIR && app.mount_static_files)
                        app.mount_static_files(app, *settings.SERVE_STATIC_FILES_DIR);
                    log::info("Using DB: {}", mask_url_password(settings.DATABASE_URL));
                    log::info("Server is ready to accept requests!");
                    app.startup_hook();

                    serve();
                    set_is_shutting_down();
                },
                [&](const Service& service) {
                    if (&service == services.config_service.get())
                        started_config_service = services.config_service;
                });
            app.state.services.reset();
            app.state.root_concurrency_group = nullptr;
        });
    } catch (...) {
        app.state.services.reset();
        app.state.root_concurrency_group = nullptr;
        finish();
        throw;
    }
    finish();
}

}  // namespace drovanel::web
