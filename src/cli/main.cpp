#include "cli/startup/command_line.hpp"
#include "core/processes/running_process.hpp"

int main(int argc, char** argv) {
    // Remembered before anything can change it: the database's parent watcher compares against it.
    drovanel::get_original_parent_pid();
    return drovanel::cli::run_command_line(argc, argv);
}
