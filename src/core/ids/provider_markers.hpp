#pragma once

// Compile-time tags that tie provider-specific types (environment ids, images, environments) to one
// provider, so that one provider's id cannot be handed to another provider's operation.

namespace drovanel {

struct DockerMarker {};
struct LocalMarker {};
struct ModalMarker {};

}  // namespace drovanel
