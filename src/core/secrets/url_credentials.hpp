#pragma once

// Credentials inside URLs, for texts that may show a URL or a command line holding one (log records,
// error texts, thread names): "https://oauth2:<token>@host/r.git" reads "https://[redacted]@host/r.git".
// Here in the base layer so that the process runner, below the HTTP client, redacts the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace drovanel {

// Replaces the user part of every URL in `text` ("scheme://user:password@host") with
// "[redacted]", so that "https://ab:cd@host/x" reads "https://[redacted]@host/x"; the same for an
// scp-style address with a password ("user:pw@host:org/r.git").
std::string redact_url_credentials(std::string_view text);

// Where the user part of the URL whose authority (the part after "scheme://") starts at `authority`
// ends: its last "@" before the host, or npos when it has none. A password holding "/", "?" or "#"
// ("u:SE/CRET@host/x") is still found: then the user part runs to the last "@" of the URL.
std::size_t url_user_information_end(std::string_view text, std::size_t authority);

// The same for an scp-style address ("user@host:path", git's form without a scheme): the last "@"
// that a host and ":" follow, or npos.
std::size_t scp_user_information_end(std::string_view address);

}  // namespace drovanel
