#pragma once

// The error-reporting wire format: the DSN that names a project, reports (events) as JSON with
// the hint that travels beside them, and the envelope that carries a report and its attachments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/models/json_traits.hpp"

namespace drovanel::reporting {

// "https://<public key>@<host>[:port]/[path/]<project id>"
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with the port when one is given
    std::string path;  // before the project id, "" or "/prefix"
    std::string project_id;

    // Fails with ValueError for text that is no DSN; the text of the error never shows the key.
    static Dsn parse(std::string_view text);

    // Where envelopes go: "<scheme>://<host><path>/api/<project id>/envelope/".
    std::string envelope_url() const;
    // The value of the "X-Sentry-Auth" header.
    std::string auth_header() const;
};

// A report: a JSON object with "event_id", "level", "logentry", "exception", "extra", "tags"...
using Event = json::Json;

struct Attachment {
    std::string filename;
    std::string bytes;
    std::string content_type = "text/plain";
};

// What travels beside a report to the hooks, never sent itself.
struct Hint {
    std::optional<ExceptionInfo> exc_info;  // the exception the report is about
    std::optional<log::Record> log_record;  // the log record it was made from
    std::vector<Attachment> attachments;
};

// A new report with its id, time, platform and SDK.
Event make_event();

// The report of an exception: its "exception" entry with the type, text, stack and mechanism.
void add_exception(Event& event, const ExceptionInfo& info, std::string_view mechanism_type, bool is_handled);

// Header, then items each made of its header line and payload.
struct Envelope {
    struct Item {
        json::Json headers;  // "type", "length", and "filename" for attachments
        std::string payload;
    };
    json::Json headers = json::Json::object();
    std::vector<Item> items;

    // A report and its attachments.
    static Envelope from_event(const Event& event, const std::vector<Attachment>& attachments);
    std::string serialize() const;
};

}  // namespace drovanel::reporting
