// The published-only half of runner_messages.hpp. Its codecs are compiled apart from the stored
// messages' so that neither file is among the build's longest compilations.

#include "core/models/json.hpp"
#include "interfaces/messages/runner_messages.hpp"

DROVANEL_DEFINE_JSON(drovanel::EnvironmentCreatedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::EnvironmentStoppedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::EnvironmentRestartedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::TaskStatusRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::WarningRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::CheckLaunchedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::CheckFinishedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::CheckOutputRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::ChecksDefinedRunnerMessage);
