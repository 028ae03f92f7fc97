#pragma once

// The extension point of the record codec with nlohmann's JSON type complete. Leaf types that are
// not records (ids, secrets, paths, times...) specialise `json::Traits<T>` (json_fwd.hpp); records
// need no code of their own (see json.hpp).

#include <nlohmann/json.hpp>

#include "core/models/json_fwd.hpp"
