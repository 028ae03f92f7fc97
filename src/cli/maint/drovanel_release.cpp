#include "cli/maint/release/release_command_line.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_release_command_line(argc, argv);
}
