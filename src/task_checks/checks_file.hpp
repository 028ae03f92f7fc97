#pragma once

// The checks a task runs: the repository's `.drovanel/checks.toml`, read from the task's working
// copy, and the two built-in checks beside it. A broken file never stops a task: its checks are
// dropped and a suggestion says why.

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "interfaces/checks/check.hpp"
#include "interfaces/code_check/check_outputs.hpp"

namespace drovanel {

class Environment;

inline constexpr std::string_view CHECK_CONFIG_PATH = ".drovanel/checks.toml";
inline constexpr std::string_view DROVANEL_CHECKS_DOCS_URL = "https://drovanel.dev/docs/checks";
inline constexpr std::string_view DROVANEL_SYSTEM_CHECK_NAME = "drovanel_system";
inline constexpr std::string_view TELVO_VERIFY_CHECK_NAME = "Verifier";

// An entry that is neither a command nor a table.
class ExpectedCheckConfigParsingError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// A table entry with an invalid `source`, `trigger` or `name`.
class ConfigValidationError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

struct LoadedChecks {
    // The built-in checks, then the user's in file order; a user check takes a built-in's place.
    std::vector<Check> checks;
    // Why there are no user checks, when the user should know.
    std::vector<Suggestion> suggestions;
};

// The user's checks in file order. An entry that fails validation is kept with its name, its
// command and the reason as `config_error`; InvalidTomlError, ExpectedCheckConfigParsingError or
// ValidationError when the whole file is unusable.
std::vector<Check> load_checks(std::string_view text);

// The built-in checks: the system check, and the Verifier while it is enabled (run after every
// agent message when `verifier_run_frequency` is "auto", else on request only).
std::vector<Check> get_default_checks(bool is_telvo_verify_check_enabled,
                                      std::string_view verifier_run_frequency);

// The process-wide user configuration's `verifier_run_frequency`; "auto" while none is set.
std::string current_verifier_run_frequency();

// The checks of the environment's working copy. Never fails for want of a usable file.
LoadedChecks load_checks_from_environment(const Environment& environment,
                                          bool is_telvo_verify_check_enabled = true,
                                          std::string_view verifier_run_frequency = "auto");

}  // namespace drovanel
