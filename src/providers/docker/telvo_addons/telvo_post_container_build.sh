#!/bin/sh
# Run as root in every new or restarted task container, before sshd starts.
set -eu

mkdir -p /run/sshd /var/empty
chmod 755 /run/sshd

# A host key of the container's own, made once.
if [ ! -e /sshd_config/ssh_host_ed25519_key ]; then
  for keygen in /telvo/nix_bin/ssh-keygen "$(command -v ssh-keygen || true)"; do
    if [ -n "$keygen" ] && [ -x "$keygen" ]; then
      "$keygen" -q -t ed25519 -N '' -C '' -f /sshd_config/ssh_host_ed25519_key
      break
    fi
  done
fi
