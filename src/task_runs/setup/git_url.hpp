#pragma once

// Repository URLs as they may leave the machine (in telemetry): no user names, passwords or tokens.

#include <optional>
#include <string>

namespace drovanel {

// The URL without credentials, or none when it is missing, empty or has no host:
//   "git@host:owner/repo.git"           -> "https://host/owner/repo"
//   "ssh://git@host:22/owner/repo.git"  -> "https://host:22/owner/repo"
//   "https://user:pw@Host:8443/r.git"   -> "https://host:8443/r.git"
//   "file:///path"                      -> unchanged
std::optional<std::string> sanitize_git_url_robust(const std::optional<std::string>& url);

}  // namespace drovanel
