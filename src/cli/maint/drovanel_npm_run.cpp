#include "cli/maint/frontend/npm_run.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_npm_run(argc, argv);
}
