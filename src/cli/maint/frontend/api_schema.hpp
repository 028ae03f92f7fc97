#pragma once

// `drovanel_export_api_schema [FILE=drovanel_schema.json]`: the OpenAPI document of the HTTP
// application's route table, from which the frontend generates its API types.

#include <string>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "web/server/routes.hpp"

namespace drovanel::maint {

// The document of these routes: one operation per row and method, its path parameters, and the
// codec's JSON Schemas of the records the schema-only routes answer with.
json::Json api_schema_document(const std::string& title, const std::vector<web::RouteRow>& routes);

// The document as the file holds it: indent 2, non-ASCII characters escaped, a final newline.
std::string api_schema_text(const json::Json& document);

// The program; returns its exit status.
int run_export_api_schema(int argc, char** argv);

}  // namespace drovanel::maint
