#include "cli/maint/frontend/lint_prep.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_lint_prep(argc, argv);
}
