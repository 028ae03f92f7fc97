#pragma once

// Where log_exception meets error reporting and object-storage uploads. Both are installed by
// their own set-up; until then the getters return null and log_exception only writes its record.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel::reporting {

// Extra fields set on an open scope reach only the reports captured on this thread while it is open.
class ReportingScope {
  public:
    virtual ~ReportingScope() = default;  // closes the scope
    virtual void set_extra(std::string_view key, std::vector<std::string> values) = 0;
};

// The process-wide error-report event handler.
class ErrorReportEventHandler {
  public:
    virtual ~ErrorReportEventHandler() = default;
    // Runs each action in the background, whether or not its report is sent.
    virtual void schedule_callbacks(std::vector<std::function<void()>> callbacks) = 0;
    // A fresh reporting scope on the calling thread, open until the result is destroyed.
    virtual std::unique_ptr<ReportingScope> push_scope() = 0;
};

void register_sentry_event_handler(std::shared_ptr<ErrorReportEventHandler> handler);
std::shared_ptr<ErrorReportEventHandler> get_sentry_event_handler();

// Anonymous background uploads of report attachments.
class Uploads {
  public:
    virtual ~Uploads() = default;
    virtual std::string get_s3_upload_key(std::string_view key_prefix, std::string_view key_suffix) = 0;
    // The address of the key; absent when uploads are not set up.
    virtual std::optional<std::string> get_s3_upload_url(const std::string& key) = 0;
    // Starts the upload and returns its address at once; absent when it cannot be queued.
    virtual std::optional<std::string> upload_to_s3_with_key(const std::string& key,
                                                             std::string contents) = 0;
};

void register_uploads(std::shared_ptr<Uploads> uploads);
std::shared_ptr<Uploads> get_uploads();

}  // namespace drovanel::reporting
