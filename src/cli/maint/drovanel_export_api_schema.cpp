#include "cli/maint/frontend/api_schema.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_export_api_schema(argc, argv);
}
