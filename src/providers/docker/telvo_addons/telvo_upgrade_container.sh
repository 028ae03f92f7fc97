#!/bin/sh
# Run as root in every new or restarted task container, before its user files are read. Containers
# of every earlier image come through here: a step added later must leave a container that already
# has it alone.
set -eu

mkdir -p /telvo_addons
