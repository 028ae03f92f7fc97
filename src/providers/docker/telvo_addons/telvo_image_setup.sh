#!/bin/sh
# Run once as root while the wrapper image is built. $1: the container user (empty: the base
# image's own user).
set -eu

user=${1:-$(cat /tmp/telvo_base_user)}
case $user in
  '' | -* | *[!A-Za-z0-9._-]*)
    echo "Invalid container user name: $user" >&2
    exit 1
    ;;
esac
entry=$(getent passwd "$user" 2>/dev/null || grep "^$user:" /etc/passwd || true)
if [ -z "$entry" ]; then
  echo "The container user $user does not exist in the image" >&2
  exit 1
fi
home=$(printf '%s\n' "$entry" | cut -d: -f6)
group=$(printf '%s\n' "$entry" | cut -d: -f4)

mkdir -p /telvo_addons /code
# The container user writes the agents' state, the artifacts and the readiness marker in here; the
# sticky bit keeps root's own files (the script every container start runs as root) out of its reach.
chgrp "$group" /telvo_addons
chmod 1775 /telvo_addons
printf '%s' "$user" >/telvo_addons/container_user.txt
printf '%s' "$home" >/telvo_addons/container_user_home.txt

tar -xf /tmp/telvo_repo.tar -C /code
chown -R "$user" /code

mv /telvo_addons/sshd_config /sshd_config/sshd_config
# sshd (StrictModes) accepts keys only from files no one but root can change; and refuses a locked
# account ("!" in shadow) when PAM is off, so a locked one becomes merely password-less ("*").
chmod 755 /sshd_config
chmod 644 /sshd_config/authorized_keys /sshd_config/sshd_config
chmod 755 /telvo_addons/telvo_post_container_build.sh /telvo_addons/bash_with_user_env.sh
# The control plane's sshd separates privileges into its own user; its nginx keeps temporary files
# below /var/lib/nginx. An image made for neither lacks them.
if ! grep -q '^sshd:' /etc/passwd; then
  uid=100
  while cut -d: -f3 /etc/passwd | grep -qx "$uid"; do uid=$((uid + 1)); done
  echo "sshd:x:$uid:65534:sshd privilege separation:/run/sshd:/bin/false" >>/etc/passwd
fi
mkdir -p /var/lib/nginx
if [ -f /etc/shadow ]; then
  sed -i "s/^$user:![^:]*:/$user:*:/" /etc/shadow
fi
