#include "core/log/log_exception.hpp"

#include <cstdio>
#include <mutex>

#include "core/errors/reporting_hooks.hpp"

namespace drovanel {
namespace errors_detail {

struct ReportingHooks {
    std::mutex mutex;
    std::shared_ptr<reporting::ErrorReportEventHandler> handler;
    std::shared_ptr<reporting::Uploads> uploads;
};

ReportingHooks& reporting_hooks() {
    static auto* hooks = new ReportingHooks();  // never destroyed: exceptions may be logged at exit
    return *hooks;
}

struct Attachment {
    std::string key;
    DeferredText contents;  // worked out when the upload runs
};

// Schedules the uploads of the call-site stack, the exception's traceback and the extra texts, and
// names the ones that have an address in the report's scope.
void schedule_uploads(reporting::ErrorReportEventHandler& handler, reporting::ReportingScope* scope,
                      const DeferredText& call_site_stack, const ExceptionInfo& info,
                      const ExceptionLogOptions& options) {
    auto uploads = reporting::get_uploads();
    if (!uploads) return;
    std::vector<Attachment> attachments;
    attachments.push_back({uploads->get_s3_upload_key("logsite_traceback", ".txt"), call_site_stack});
    attachments.push_back(
        {uploads->get_s3_upload_key("original_exc_traceback_with_vars", ".txt"), info.traceback});
    for (const auto& [name, text] : options.sentry_extra_uploads) {
        attachments.push_back({uploads->get_s3_upload_key(name, ".txt"), text});
    }
    std::vector<std::string> urls;
    std::vector<std::function<void()>> actions;
    for (auto& attachment : attachments) {
        if (auto url = uploads->get_s3_upload_url(attachment.key)) urls.push_back(std::move(*url));
        actions.push_back(
            [uploads, key = attachment.key, contents = std::move(attachment.contents)]() mutable {
                uploads->upload_to_s3_with_key(key, contents.str());
            });
    }
    handler.schedule_callbacks(std::move(actions));
    if (scope && !urls.empty()) scope->set_extra("uploaded_files", std::move(urls));
}

void log_exception_filled(const CaughtException& exc, const ExceptionLogOptions& options,
                          std::string_view raw_message, std::string filled_message, log::FieldList fields,
                          const log::SourceLocation& location) noexcept {
    try {
        if (const auto* base = exc.base()) {
            if (base->was_logged_by_log_exception()) {
                log_detail::emit(log::kInfo, location,
                                 fmt::format("Skipping duplicate log of exception {} with message {:?}",
                                             exc.text(), raw_message),
                                 {});
                return;
            }
            base->mark_logged();
        } else {
            log_detail::emit(log::kInfo, location,
                             fmt::format("Unable to guarantee that {} will not be logged again", exc.text()),
                             {});
        }

        const auto handler = reporting::get_sentry_event_handler();
        std::unique_ptr<reporting::ReportingScope> scope;
        if (handler) scope = handler->push_scope();

        // The stacks are resolved when a sink, a reader or an upload first reads them, once for the
        // message and the upload alike.
        const auto call_site_stack = CapturedStack::capture().format_when_read();
        auto message = DeferredText::deferred([filled = std::move(filled_message), call_site_stack] {
            std::string text = filled;
            text += "\n\nlog_exception CALL SITE TRACEBACK:\n\n";
            text += call_site_stack.str();
            text += "ORIGINAL EXCEPTION TRACEBACK FOLLOWS:\n";
            return text;
        });

        auto info = exc.describe();
        if (handler) schedule_uploads(*handler, scope.get(), call_site_stack, info, options);

        const auto level = options.priority ? log::priority_level(*options.priority) : log::kError;
        log_detail::emit_deferred(level, location, std::move(message), std::move(fields), std::move(info));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "--- log_exception failed: %s ---\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "--- log_exception failed ---\n");
    }
}

void log_exception_literal(const CaughtException& exc, const ExceptionLogOptions& options,
                           const log::Message& message) noexcept {
    try {
        log_exception_filled(exc, options, message.text, std::string(message.text), {}, message.location);
    } catch (...) {
        std::fprintf(stderr, "--- log_exception failed ---\n");
    }
}

}  // namespace errors_detail

CaughtException::CaughtException(std::exception_ptr eptr)
    : eptr_(std::move(eptr)),
      base_(exception_cast<BaseException>(eptr_)),
      standard_(exception_cast<std::exception>(eptr_)),
      type_(exception_type(eptr_)) {}

std::string CaughtException::text() const {
    if (base_) return base_->message();
    if (standard_) return standard_->what();
    return {};
}

ExceptionInfo CaughtException::describe() const {
    if (eptr_) return describe_exception(eptr_);
    return describe_exception(base_, standard_, type_ ? *type_ : typeid(void));
}

namespace reporting {

void register_sentry_event_handler(std::shared_ptr<ErrorReportEventHandler> handler) {
    auto& hooks = errors_detail::reporting_hooks();
    const std::lock_guard lock(hooks.mutex);
    hooks.handler = std::move(handler);
}

std::shared_ptr<ErrorReportEventHandler> get_sentry_event_handler() {
    auto& hooks = errors_detail::reporting_hooks();
    const std::lock_guard lock(hooks.mutex);
    return hooks.handler;
}

void register_uploads(std::shared_ptr<Uploads> uploads) {
    auto& hooks = errors_detail::reporting_hooks();
    const std::lock_guard lock(hooks.mutex);
    hooks.uploads = std::move(uploads);
}

std::shared_ptr<Uploads> get_uploads() {
    auto& hooks = errors_detail::reporting_hooks();
    const std::lock_guard lock(hooks.mutex);
    return hooks.uploads;
}

}  // namespace reporting
}  // namespace drovanel
