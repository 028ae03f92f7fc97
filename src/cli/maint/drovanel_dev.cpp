#include "cli/maint/dev/dev_command_line.hpp"

int main(int argc, char** argv) {
    return drovanel::maint::run_dev_command_line(argc, argv);
}
