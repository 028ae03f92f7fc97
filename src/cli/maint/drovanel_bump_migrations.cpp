#include "cli/maint/migrations/migration_bump.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_bump_migrations_command_line(argc, argv);
}
