#include "cli/maint/frontend/api_schema.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cli/maint/frontend/frontend_folder.hpp"
#include "config/constants.hpp"
#include "config/settings.hpp"
#include "core/errors/errors.hpp"
#include "core/user_config/user_config.hpp"
#include "database/schema/json_schema.hpp"
#include "web/auth/session_token.hpp"
#include "web/stream/streaming_update.hpp"

namespace drovanel::maint {

namespace {

// The record each schema-only route answers with, by its handler: the routes exist so that the
// frontend's generated types hold these.
struct SchemaOnlyRoute {
    std::string_view handler_name;
    std::string_view schema_name;
    json::Json (*schema)();
};

json::Json element_tag_schema() {
    json::Json values = json::Json::array();
    for (const auto& element : ElementIDs) values.push_back(std::string(element.value));
    return {{"enum", values}, {"type", "string"}};
}

const std::array<SchemaOnlyRoute, 3> kSchemaOnlyRoutes = {{
    {"_ws_type_streaming_update", "StreamingUpdate", [] { return schema::json_schema<StreamingUpdate>(); }},
    {"_type_user_config_field", "UserConfigField", [] { return schema::json_schema<UserConfigField>(); }},
    {"_element_tags", "ElementTag", element_tag_schema},
}};

// "/files/{path:path}" -> "/files/{path}", with its parameter names in order.
std::pair<std::string, std::vector<std::string>> openapi_path(const std::string& path) {
    static const std::regex kParameter(R"(\{(\w+)(:\w+)?\})");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(path.begin(), path.end(), kParameter); it != std::sregex_iterator();
         ++it) {
        names.push_back((*it)[1].str());
    }
    return {std::regex_replace(path, kParameter, "{$1}"), names};
}

// Whether the session-token check guards the path, as it guards requests.
bool is_session_token_guarded(const std::string& path) {
    const bool is_exempt =
        std::find(web::SESSION_TOKEN_EXEMPT_PATHS.begin(), web::SESSION_TOKEN_EXEMPT_PATHS.end(), path) !=
        web::SESSION_TOKEN_EXEMPT_PATHS.end();
    return !is_exempt && std::any_of(web::SESSION_TOKEN_PROTECTED_API_PREFIXES.begin(),
                                     web::SESSION_TOKEN_PROTECTED_API_PREFIXES.end(),
                                     [&](std::string_view prefix) { return path.starts_with(prefix); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

json::Json api_schema_document(const std::string& title, const std::vector<web::RouteRow>& routes) {
    json::Json paths = json::Json::object();
    json::Json schemas = json::Json::object();
    for (const auto& row : routes) {
        const auto [path, parameter_names] = openapi_path(row.path);
        json::Json parameters = json::Json::array();
        for (const auto& name : parameter_names) {
            parameters.push_back({{"name", name},
                                  {"in", "path"},
                                  {"required", true},
                                  {"schema", {{"type", "string"}, {"title", name}}}});
        }
        json::Json content_schema = json::Json::object();
        const auto schema_only =
            std::find_if(kSchemaOnlyRoutes.begin(), kSchemaOnlyRoutes.end(),
                         [&](const auto& known) { return known.handler_name == row.handler_name; });
        if (schema_only != kSchemaOnlyRoutes.end()) {
            const std::string name(schema_only->schema_name);
            schemas[name] = schema_only->schema();
            content_schema = {{"$ref", "#/components/schemas/" + name}};
        }
        for (std::size_t index = 0; index < row.methods.size(); ++index) {
            // A row with several methods names its first one by its id; the others add their method,
            // since an operation id names one operation.
            const std::string operation_id =
                index == 0 ? row.operation_id : row.operation_id + "_" + lower(row.methods[index]);
            json::Json operation = {
                {"summary", row.handler_name},
                {"operationId", operation_id},
                {"responses",
                 {{"200",
                   {{"description", "Successful Response"},
                    {"content", {{"application/json", {{"schema", content_schema}}}}}}}}}};
            if (!parameters.empty()) operation["parameters"] = parameters;
            // The token may also come as a query parameter or a cookie of the same name.
            operation["security"] = is_session_token_guarded(row.path)
                                        ? json::Json::array({{{"sessionToken", json::Json::array()}}})
                                        : json::Json::array();
            paths[path][lower(row.methods[index])] = operation;
        }
    }
    return {
        {"openapi", "3.1.0"},
        {"info", {{"title", title}, {"version", "0.1.0"}}},
        // The server listens on loopback only.
        {"servers", json::Json::array({{{"url", fmt::format("http://127.0.0.1:{}", DEFAULT_BACKEND_PORT)}}})},
        {"paths", paths},
        {"components",
         {{"schemas", schemas},
          {"securitySchemes",
           {{"sessionToken",
             {{"type", "apiKey"},
              {"in", "header"},
              {"name", std::string(web::SESSION_TOKEN_HEADER_NAME)}}}}}}}};
}

std::string api_schema_text(const json::Json& document) {
    return document.dump(2, ' ', true) + "\n";
}

int run_export_api_schema(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "Usage: drovanel_export_api_schema [FILE=drovanel_schema.json]\n");
        return 2;
    }
    const std::filesystem::path file = argc == 2 ? argv[1] : "drovanel_schema.json";
    try {
        std::printf("Generating JSON schema for drovanel web API...\n");
        const std::string text = api_schema_text(api_schema_document(web::APP.title(), web::route_table()));
        write_file_and_print_path(file, text);
        return 0;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
