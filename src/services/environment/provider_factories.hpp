#pragma once

// How this program makes the provider of each kind for the environment service.

#include <filesystem>

#include "services/environment/default_environment_service.hpp"

namespace drovanel {

// A Docker provider keeping its container record in `data_folder`. When the service asks for
// downloads it asks Docker, in the background, whether it answers: then it starts the default-image
// pull and the control-plane fill; else it logs one warning that tasks cannot run.
ProviderFactory make_docker_provider_factory(std::filesystem::path data_folder);

// A Modal provider keeping its snapshot record in `data_folder`. This program has no client for
// Modal's service, so the provider reports itself down ("Modal client not built") and refuses to
// build or create; sandboxes would authorise the host's task key.
ProviderFactory make_modal_provider_factory(std::filesystem::path data_folder);

// The factories of the kinds this program can make; a kind without one fails the service's start
// when it is enabled.
ProviderFactories make_provider_factories(const std::filesystem::path& data_folder);

}  // namespace drovanel
