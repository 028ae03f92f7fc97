#!/bin/sh
# Run as root in every new or restarted task container, before its user files are read. Containers
# of every earlier image come through here: a step added later must leave a container that already
# has it alone.
set -eu

mkdir -p /telvo_addons

# The host runs the image's optional pack-mtime restore before each snapshot only when it is there
# (the line is kPackMtimeRestoreLine in container_setup.hpp).
if [ -f /telvo_addons/restore_pack_mtimes.sh ]; then echo "drovanel: the image restores pack mtimes"; fi
