#pragma once

// Streams the body of a GET into a file, for downloads too large to hold in memory. There is no
// limit on the whole transfer, only on connecting and on stalling: a download that receives nothing
// for `stall_timeout` ends as a time-out.
//
//   const long status = http::download_to_file({.url = url}, partial_path);

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/http/http_client.hpp"

namespace drovanel::http {

struct DownloadRequest {
    std::string url;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // Less than one byte a second for this long ends the transfer (whole seconds, at least one).
    std::chrono::seconds stall_timeout = std::chrono::seconds(60);
    // Polled during the transfer: true ends it as a time-out.
    std::function<bool()> is_abandoned;
};

// Writes the body of a 2xx answer to `target` (made or emptied) and returns the status. Another
// status is returned with nothing written to the file. HttpError when no answer came, the transfer
// stalled or the file could not be written.
long download_to_file(const DownloadRequest& request, const std::filesystem::path& target);

}  // namespace drovanel::http
