#pragma once

// Ids in request paths, parsed as the routes that take them as text do.

#include <string_view>

#include "core/ids/object_ids.hpp"

namespace drovanel::web {

// A project id, tagged or as its bare suffix; 422 "Invalid project ID format: ..." otherwise.
ProjectID validate_project_id(std::string_view text);

}  // namespace drovanel::web
