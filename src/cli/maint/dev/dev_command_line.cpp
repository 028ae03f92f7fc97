#include "cli/maint/dev/dev_command_line.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/maint/changelog/changelog_commands.hpp"
#include "cli/maint/dev/control_plane_build.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/git/local_git_repo.hpp"

namespace drovanel::maint {

int run_dev_command_line(int argc, char** argv) {
    CLI::App app("A set of tools for developing Drovanel itself.", "drovanel_dev");
    BuildLocallyOptions local;
    CLI::App* build_locally =
        app.add_subcommand("build-control-plane-locally", "Build the control plane without publishing it");
    build_locally->add_flag("--use-depot,!--no-use-depot", local.use_depot,
                            "Build with Depot instead of docker buildx (default: off)");
    GenerateChangelogOptions changelog{.notion_database_id = default_notion_database_id()};
    CLI::App* generate =
        app.add_subcommand("generate-changelog", "Generate enriched changelog data between two version tags");
    generate->add_option("FROM_VERSION", changelog.from_version, "The version the changes follow")
        ->required();
    generate->add_option("TO_VERSION", changelog.to_version,
                         "The version the changes lead to (default: HEAD)");
    generate->add_option("-o,--output", changelog.output, "The file to write (default: standard output)");
    generate->add_option("-f,--format", changelog.format, "jsonl (default) or markdown");
    generate->add_option("-t,--template", changelog.template_path, "The Markdown template");
    generate->add_option("-n,--notion-database-id", changelog.notion_database_id,
                         "The Notion database of the changelog pages (empty: no page)");
    std::string most_recent_database = default_notion_database_id();
    CLI::App* most_recent =
        app.add_subcommand("generate-most-recent-changelog",
                           "Generate changelog for the most recent version if it doesn't exist in Notion");
    most_recent->add_option("-n,--notion-database-id", most_recent_database,
                            "The Notion database of the changelog pages");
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
        if (generate->parsed()) {
            const GitLabClient gitlab = GitLabClient::from_environment();
            return generate_changelog(gitlab, LocalGitRepo::build_from_cwd(), changelog);
        }
        if (most_recent->parsed()) {
            const GitLabClient gitlab = GitLabClient::from_environment();
            return generate_most_recent_changelog(gitlab, LocalGitRepo::build_from_cwd(),
                                                  most_recent_database);
        }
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
