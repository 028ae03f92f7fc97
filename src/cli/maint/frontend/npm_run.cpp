#include "cli/maint/frontend/npm_run.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/maint/frontend/frontend_folder.hpp"

namespace drovanel::maint {

namespace {

constexpr int kUsageStatus = 2;

bool is_help_word(const std::string& word) {
    return word == "--help" || word == "-h";
}

std::string usage_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& commands) {
    std::string text =
        "Usage: drovanel_npm_run [--skip-install] COMMAND [OPTIONS] [ARGS]...\n\n"
        "Runs the frontend's npm scripts in drovanel/frontend, after `npm install --silent`.\n\n"
        "Options:\n"
        "  --skip-install                 Do not run `npm install --silent` first.\n\n"
        "Options of each command:\n"
        "  --rebase-paths                 Make arguments that are not options relative to the frontend.\n"
        "  --is-auto-verifying-node / --no-is-auto-verifying-node\n"
        "                                 Check `node --version` against .nvmrc (default: on).\n"
        "  --allow-failures               Ignore the npm command's exit code.\n"
        "  --help                         Passed to npm as \"--help\" (no install).\n\n"
        "Commands:\n";
    for (const auto& [name, npm] : commands) {
        text += fmt::format("  {:<30} Runs `{}`.\n", name, join_command(npm));
    }
    return text;
}

}  // namespace

NpmRunArguments parse_npm_run_arguments(const std::vector<std::string>& words) {
    NpmRunArguments parsed;
    std::size_t index = 0;
    for (; index < words.size(); ++index) {
        const std::string& word = words[index];
        if (word == "--skip-install") {
            parsed.is_skip_install = true;
        } else if (is_help_word(word)) {
            parsed.is_help_anywhere = true;
            parsed.is_program_help = true;
        } else if (word.starts_with("-")) {
            throw FrontendToolError(fmt::format("No such option: {}", word));
        } else {
            parsed.command = word;
            ++index;
            break;
        }
    }
    bool is_literal = false;
    for (; index < words.size(); ++index) {
        const std::string& word = words[index];
        if (is_literal) {
            parsed.arguments.push_back(word);
        } else if (word == "--") {
            // npm needs it too: what follows goes to the script, not to npm.
            is_literal = true;
            parsed.arguments.push_back(word);
        } else if (word == "--rebase-paths") {
            parsed.is_rebase_paths = true;
        } else if (word == "--is-auto-verifying-node") {
            parsed.is_auto_verifying_node = true;
        } else if (word == "--no-is-auto-verifying-node") {
            parsed.is_auto_verifying_node = false;
        } else if (word == "--allow-failures") {
            parsed.is_allow_failures = true;
        } else if (is_help_word(word)) {
            parsed.is_help = true;
            parsed.is_help_anywhere = true;
        } else {
            parsed.arguments.push_back(word);
        }
    }
    return parsed;
}

std::vector<std::pair<std::string, std::vector<std::string>>> npm_commands_of(
    const std::string& package_json_text) {
    const auto package = nlohmann::ordered_json::parse(package_json_text);
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
    std::set<std::string> names;
    if (package.is_object() && package.contains("scripts") && package["scripts"].is_object()) {
        for (const auto& [script, _] : package["scripts"].items()) {
            if (script == "install" || script == "uninstall") continue;
            commands.emplace_back(script, std::vector<std::string>{"npm", "run", script});
        }
    }
    commands.emplace_back("install", std::vector<std::string>{"npm", "install"});
    commands.emplace_back("uninstall", std::vector<std::string>{"npm", "uninstall"});
    return commands;
}

int run_npm_run(int argc, char** argv) {
    try {
        const NpmRunArguments arguments =
            parse_npm_run_arguments(std::vector<std::string>(argv + 1, argv + argc));
        ConcurrencyGroup group("drovanel_npm_run");
        return group.run([&](ConcurrencyGroup& commands) -> int {
            const auto frontend = frontend_folder(repository_root(commands));
            const auto package_json = frontend / "package.json";
            std::ifstream in(package_json, std::ios::binary);
            if (!in) throw FrontendToolError("Frontend package.json not found at " + package_json.string());
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::vector<std::pair<std::string, std::vector<std::string>>> known;
            try {
                known = npm_commands_of(text);
            } catch (const nlohmann::json::exception& e) {
                throw FrontendToolError(
                    fmt::format("{} is not valid JSON: {}", package_json.string(), e.what()));
            }
            if (arguments.command.empty() || arguments.is_program_help) {
                std::fputs(usage_text(known).c_str(), stdout);
                return arguments.is_program_help ? 0 : kUsageStatus;
            }
            const auto found = std::find_if(known.begin(), known.end(), [&](const auto& entry) {
                return entry.first == arguments.command;
            });
            if (found == known.end()) {
                std::fprintf(stderr, "%sError: No such command '%s'.\n", usage_text(known).c_str(),
                             arguments.command.c_str());
                return kUsageStatus;
            }
            if (arguments.is_auto_verifying_node) check_node_version(commands, frontend);
            if (!arguments.is_skip_install && !arguments.is_help_anywhere) {
                const std::vector<std::string> install = {"npm", "install", "--silent"};
                const int code = run_passing_output(commands, install, frontend);
                if (code != 0) {
                    std::fprintf(stderr, "Command '%s' failed with exit code %d\n",
                                 join_command(install).c_str(), code);
                    return kNpmCommandFailedStatus;
                }
            }
            std::vector<std::string> command = found->second;
            for (const auto& argument : arguments.arguments) {
                command.push_back(arguments.is_rebase_paths && !argument.starts_with("-")
                                      ? rebase_path(argument, frontend)
                                      : argument);
            }
            if (arguments.is_help) command.emplace_back("--help");
            const int code = run_passing_output(commands, command, frontend);
            if (code != 0 && !arguments.is_allow_failures) {
                std::fprintf(stderr, "Command '%s' failed with exit code %d\n", join_command(command).c_str(),
                             code);
                return kNpmCommandFailedStatus;
            }
            return 0;
        });
    } catch (const FrontendToolError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
