#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/maint/frontend/api_schema.hpp"
#include "cli/maint/frontend/api_types.hpp"
#include "cli/maint/frontend/frontend_folder.hpp"
#include "cli/maint/frontend/lint_prep.hpp"
#include "core/models/json.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

TEST(NodeVersionTest, ComparedTrimmedWithAnOptionalLeadingV) {
    struct Row {
        std::string expected;
        std::string actual;
        bool is_same;
    };
    const std::vector<Row> rows = {
        {"20.20.2", "v20.20.2", true},   {"v20.20.2\n", "v20.20.2\n", true}, {" 20.20.2 \n", "20.20.2", true},
        {"20.20.2", "v20.20.20", false}, {"20", "v20.20.2", false},          {"vv20.20.2", "v20.20.2", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected + " / " + row.actual);
        EXPECT_EQ(is_same_node_version(row.expected, row.actual), row.is_same);
    }
}

TEST(OutputTypeAliasesTest, EachOutputTypeGainsItsAliasAfterItsBlock) {
    struct Row {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::string plain =
        "export type Task = {\n    id: string;\n};\n\nexport type TaskInput = {\n    id?: string;\n};\n";
    const std::vector<Row> rows = {
        {"two output types",
         "export type TaskOutput = {\n    id: string;\n};\nexport interface ProjectOutput = {\n    name: "
         "string;\n};\n",
         "export type TaskOutput = {\n    id: string;\n};\n\nexport type Task = TaskOutput;\n"
         "export interface ProjectOutput = {\n    name: string;\n};\n\nexport interface Project = "
         "ProjectOutput;\n"},
        {"trailing blanks and a nested block",
         "export type AOutput = {  \n    b: {\n        c: string;\n    };\n};\t\n// end",
         "export type AOutput = {  \n    b: {\n        c: string;\n    };\n};\t\n\nexport type A = "
         "AOutput;\n// end"},
        {"the block ends the file without a line end", "export type XOutput = {\n};",
         "export type XOutput = {\n};\n\nexport type X = XOutput;\n"},
        {"no output types", plain, plain},
        {"a one-line type is no block", "export type ZOutput = { z: string };\n};\n",
         "export type ZOutput = { z: string };\n};\n"},
        {"not exported", "type QOutput = {\n};\n", "type QOutput = {\n};\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(add_output_type_aliases(row.input), row.expected);
    }
}

TEST(FilesToLintTest, SortedBelowTheFrontendOnly) {
    const test::TempDir folder;
    const auto frontend = folder.path() / "drovanel" / "frontend";
    for (const char* file : {"src/z/c.tsx", "src/b.vue", "src/a.ts", "main.js", "comp.jsx", "README.md",
                             "node_modules/pkg/index.js", "src/node_modules/x.ts", "styles.css"}) {
        test::write_text(frontend / file, "x\n");
    }
    test::write_text(folder.path() / "outside.ts", "x\n");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"every linted file", {}, {"comp.jsx", "main.js", "src/a.ts", "src/b.vue", "src/z/c.tsx"}},
        {"the arguments below it, sorted",
         {"drovanel/frontend/src/b.vue", "outside.ts", "drovanel/frontend/src/a.ts", "/etc/passwd",
          "drovanel/frontend/../frontend/main.js", "drovanel/frontend"},
         {"main.js", "src/a.ts", "src/b.vue"}},
        {"none below it", {"outside.ts", "drovanel/frontend/../other.ts"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(files_to_lint(frontend, row.arguments), row.expected);
    }
    std::filesystem::current_path(previous);
}

TEST(ApiSchemaDocumentTest, EveryRouteRowOnceWithItsOperationId) {
    const json::Json document = api_schema_document(web::APP.title(), web::route_table());
    std::set<std::string> operation_ids;
    std::size_t operations = 0;
    for (const auto& [path, methods] : document["paths"].items()) {
        for (const auto& [method, operation] : methods.items()) {
            ++operations;
            EXPECT_TRUE(operation_ids.insert(operation["operationId"].get<std::string>()).second)
                << operation["operationId"];
        }
    }
    std::size_t methods_of_rows = 0;
    for (const auto& row : web::route_table()) {
        SCOPED_TRACE(row.path);
        methods_of_rows += row.methods.size();
        std::string path = row.path;
        if (const auto colon = path.find(":path}"); colon != std::string::npos) path.erase(colon, 5);
        ASSERT_TRUE(document["paths"].contains(path));
        std::string method = row.methods.front();
        for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(document["paths"][path][method]["operationId"], row.operation_id);
    }
    EXPECT_EQ(operations, methods_of_rows);
    EXPECT_EQ(document["paths"]["/_types/user_config_field"]["get"]["responses"]["200"]["content"]
                      ["application/json"]["schema"]["$ref"],
              "#/components/schemas/UserConfigField");
    EXPECT_TRUE(document["components"]["schemas"]["UserConfigField"].contains("enum"));
    EXPECT_TRUE(document["components"]["schemas"]["StreamingUpdate"].contains("properties"));
    // The session token guards the API and the gateway, not the static files or the token's own route.
    const json::Json guarded = json::Json::array({{{"sessionToken", json::Json::array()}}});
    EXPECT_EQ(document["paths"]["/api/v1/projects"]["get"]["security"], guarded);
    EXPECT_EQ(document["paths"]["/gateway/{path}"]["post"]["security"], guarded);
    EXPECT_EQ(document["paths"]["/api/v1/session-token"]["get"]["security"], json::Json::array());
    EXPECT_EQ(document["paths"]["/{filename}"]["get"]["security"], json::Json::array());
    EXPECT_EQ(document["components"]["securitySchemes"]["sessionToken"]["name"], "x-session-token");
}

TEST(ApiSchemaTextTest, IndentTwoAndNonAsciiEscaped) {
    const json::Json document = {{"title", "Drovanel – API"}, {"list", {1}}};
    EXPECT_EQ(api_schema_text(document),
              "{\n  \"title\": \"Drovanel \\u2013 API\",\n  \"list\": [\n    1\n  ]\n}\n");
}

}  // namespace
}  // namespace drovanel::maint
