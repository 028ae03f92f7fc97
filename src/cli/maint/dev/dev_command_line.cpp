#include "cli/maint/dev/dev_command_line.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/maint/dev/control_plane_build.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {

int run_dev_command_line(int argc, char** argv) {
    CLI::App app("A set of tools for developing Drovanel itself.", "drovanel_dev");
    BuildLocallyOptions local;
    CLI::App* build_locally =
        app.add_subcommand("build-control-plane-locally", "Build the control plane without publishing it");
    build_locally->add_flag("--use-depot,!--no-use-depot", local.use_depot,
                            "Build with Depot instead of docker buildx (default: off)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (app.get_subcommands().empty()) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    try {
        ConcurrencyGroup group("drovanel_dev");
        group.run([&](ConcurrencyGroup& commands) {
            if (build_locally->parsed()) build_control_plane_locally(commands, local);
        });
        return 0;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
