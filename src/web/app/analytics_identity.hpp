#pragma once

// The analytics identity of the configured user, shared by the start-up and the routes that report
// onboarding progress.

namespace drovanel::web {

// Identifies the configured user to analytics once: at start-up and when onboarding completes.
void ensure_posthog_user_identified();

}  // namespace drovanel::web
