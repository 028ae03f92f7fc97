#include "interfaces/environments/environment_types.hpp"

#include "core/models/json.hpp"

namespace drovanel {

ServerPortByName default_server_port_by_name() {
    return {{std::string(TTYD_SERVER_NAME), TTYD_SERVER_PORT},
            {std::string(SSHD_SERVER_NAME), SSHD_SERVER_PORT}};
}

ServerPortByName local_server_port_by_name() {
    ServerPortByName ports = default_server_port_by_name();
    for (auto& [_, port] : ports) port = 0;
    return ports;
}

std::string image_id_text(const ImageTypes& image) {
    return std::visit([](const auto& member) { return std::string(member.image_id.str()); }, image);
}

EnvironmentIDTypes environment_id_of(const EnvironmentTypes& environment) {
    return std::visit([](const auto& member) { return EnvironmentIDTypes(member.environment_id); },
                      environment);
}

const std::string_view TMUX_CONTENTS = R"(
set -g @resurrect-capture-pane-contents 'on'
set -g @resurrect-restore 'on'
set -g mouse on
run '~/.tmux/plugins/tmux-resurrect/resurrect.tmux'
)";

const std::string_view BASHRC_CONTENTS = R"BASH(# ~/.bashrc: executed by bash for interactive shells.

# If not running interactively, don't do anything.
# case $- in
#     *i*) ;;
#       *) return;;
# esac

# Don't put duplicate lines or lines starting with a space in the history.
# HISTCONTROL=ignoreboth
# Append to the history file, don't overwrite it.
# shopt -s histappend
# HISTSIZE=1000
# HISTFILESIZE=2000
# Check the window size after each command and update LINES and COLUMNS.
# shopt -s checkwinsize

mkdir -p "$HOME/.local/bin"
touch "$HOME/.local/bin/env"
. "$HOME/.local/bin/env"

log_command() {
    local exit_code=$?
    local cmd
    cmd=$(history 1 | sed -e 's/^ *[0-9]* *//')
    if [ -n "$cmd" ] && [ "$cmd" != "$PROMPT_COMMAND" ]; then
        echo "$exit_code:$cmd" >> ~/".command_history.$SESSION.log"
    fi
}

if [ -z "$PROMPT_COMMAND" ]; then
    PROMPT_COMMAND="log_command"
else
    PROMPT_COMMAND="log_command;$PROMPT_COMMAND"
fi

stty cbreak
)BASH";

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::EnvironmentConfigTypes);
DROVANEL_DEFINE_JSON(drovanel::ImageConfigTypes);
DROVANEL_DEFINE_JSON(drovanel::ImageTypes);
DROVANEL_DEFINE_JSON(drovanel::EnvironmentTypes);
DROVANEL_DEFINE_JSON(drovanel::ProviderStatusTypes);
