#include "cli/maint/frontend/api_types.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_fix_api_types(argc, argv);
}
