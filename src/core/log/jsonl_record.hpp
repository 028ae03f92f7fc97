#pragma once

// The JSON-lines form of a log record, shared by the server log, the per-task logs and their readers:
//
//   {"text":"12:00:01.250 |INFO   | <location> [<context>]:<route> - message\n",
//    "record":{"elapsed":{"repr":"0:00:01.250000","seconds":1.25},"exception":null,"extra":{...},
//              "file":{"name":"x.cpp","path":"/src/x.cpp"},"function":"run",
//              "level":{"icon":"ℹ️","name":"INFO","no":20},"line":12,"message":"message",
//              "module":"x","name":"core.x","process":{"id":1,"name":"drovanel"},
//              "thread":{"id":2,"name":"main"},
//              "time":{"repr":"2024-05-01 12:00:01.250000+02:00","timestamp":1714557601.25}}}
//
// One line, ended by a line break. Non-ASCII text is written as it is; invalid UTF-8 becomes U+FFFD.

#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace drovanel::log {

// The record as one JSON-lines line, final line break included.
std::string format_jsonl_record(const Record& record);
// The same appended to `out`.
void append_jsonl_record(std::string& out, const Record& record);

}  // namespace drovanel::log
