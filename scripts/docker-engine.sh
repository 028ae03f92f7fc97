#!/usr/bin/env bash
# A private Docker engine for the tests: Debian's dockerd with its own data root, exec root, pidfile,
# socket and bridge, all under one folder, cut off from the outside (no iptables rules, no
# forwarding, and a dead proxy so that a pull fails at once instead of looking for a registry).
# Nothing of a Docker already on the machine is used or touched.
#
#   scripts/docker-engine.sh start    start it (a running one is kept), install the test-only
#                                     `docker buildx` stand-in, build the control plane from this
#                                     checkout's recipe, make the test base image, print env
#   scripts/docker-engine.sh env      print the shell lines that point docker and the tests at it
#   scripts/docker-engine.sh status   exit 0 when it answers
#   scripts/docker-engine.sh stop     stop it; images stay for the next start
#   scripts/docker-engine.sh purge    stop it and delete its folder
#
# The folder is one per checkout, /tmp/drovanel-docker-<hash of the checkout's path> (DROVANEL_DOCKER_DIR
# overrides it): two checkouts on one machine run their own engines and never stop each other's.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
dir=${DROVANEL_DOCKER_DIR:-/tmp/drovanel-docker-$(printf '%s' "$repo" | sha256sum | cut -c1-8)}
socket=$dir/docker.sock
pidfile=$dir/dockerd.pid
# Bridge names are limited to 15 characters.
bridge=drv$(printf '%s' "$dir" | sha256sum | cut -c1-8)
# Nothing listens here: the daemon's registry requests fail with "connection refused" at once.
dead_proxy=http://127.0.0.1:9
ready_timeout=${DROVANEL_DOCKER_READY_TIMEOUT:-60}
stop_timeout=60

export DOCKER_HOST=unix://$socket
export DOCKER_CONFIG=$dir/config

log() { echo "docker-engine: $*" >&2; }
fail() {
  log "$*"
  exit 1
}

print_env() {
  echo "export DOCKER_HOST=$DOCKER_HOST"
  echo "export DOCKER_CONFIG=$DOCKER_CONFIG"
  if [ -s "$dir/base-image" ]; then echo "export DROVANEL_TEST_BASE_IMAGE=$(cat "$dir/base-image")"; fi
  if [ -s "$dir/agents-image" ]; then echo "export DROVANEL_TEST_AGENTS_IMAGE=$(cat "$dir/agents-image")"; fi
  if [ -s "$dir/control-plane-tag" ]; then
    echo "export DROVANEL_TEST_CONTROL_PLANE_TAG=$(cat "$dir/control-plane-tag")"
  fi
}

daemon_pid() {
  local pid
  [ -s "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  # Only a dockerd of this folder (pids are reused).
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--pidfile $pidfile" || return 1
  echo "$pid"
}

is_answering() { timeout 10 docker version --format '{{.Server.Version}}' >/dev/null 2>&1; }

# Our own bridge with its own /24, so that the default bridge network neither takes a system
# Docker's docker0 nor clashes with another checkout's engine.
make_bridge() {
  local n subnet
  if ip -4 -o addr show dev "$bridge" 2>/dev/null | grep -q inet; then return 0; fi
  exec 8>/tmp/drovanel-docker-bridges.lock
  flock 8
  ip link del "$bridge" 2>/dev/null || true
  n=$((0x$(printf '%s' "$bridge" | sha256sum | cut -c1-2)))
  for _ in $(seq 256); do
    subnet=172.29.$n
    if ! ip -4 -o addr show | grep -qF " $subnet." && [ -z "$(ip -4 route show "$subnet.0/24")" ]; then
      ip link add name "$bridge" type bridge
      ip addr add "$subnet.1/24" dev "$bridge"
      ip link set "$bridge" up
      flock -u 8
      return 0
    fi
    n=$(((n + 1) % 256))
  done
  fail "no free 172.29.x.0/24 subnet for the bridge"
}

# A clean stop leaves the default network namespace mounted under the exec root.
unmount_all() {
  local target
  awk -v prefix="$dir/" 'index($2, prefix) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while IFS= read -r target; do umount "$target" 2>/dev/null || umount -l "$target"; done
}

start() {
  [ "$(id -u)" -eq 0 ] || fail "dockerd needs root"
  command -v dockerd >/dev/null || fail "dockerd is missing: run scripts/install-deps.sh"
  mkdir -p "$dir"
  exec 9>"$dir/lock"
  flock 9

  if ! daemon_pid >/dev/null; then
    local started
    started=$(date +%s%N)
    unmount_all
    rm -rf "$dir/exec" "$pidfile" "$socket"
    mkdir -p "$dir/data" "$dir/exec"
    # Keeps the machine's /etc/docker/daemon.json out.
    echo '{}' >"$dir/daemon.json"
    make_bridge
    env -u NO_PROXY -u no_proxy HTTP_PROXY=$dead_proxy HTTPS_PROXY=$dead_proxy http_proxy=$dead_proxy \
      https_proxy=$dead_proxy setsid dockerd \
      --config-file "$dir/daemon.json" --data-root "$dir/data" --exec-root "$dir/exec" \
      --pidfile "$pidfile" --host "unix://$socket" --bridge "$bridge" \
      --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
      --containerd-namespace "$bridge" --containerd-plugins-namespace "$bridge-plugins" \
      </dev/null >"$dir/dockerd.log" 2>&1 8>&- 9>&- &
    local launched=$!
    local deadline=$(($(date +%s) + ready_timeout))
    until is_answering; do
      if ! kill -0 "$launched" 2>/dev/null; then
        tail -n 20 "$dir/dockerd.log" >&2
        fail "dockerd exited while starting (log: $dir/dockerd.log)"
      fi
      [ "$(date +%s)" -lt "$deadline" ] || fail "dockerd did not answer within ${ready_timeout}s (log: $dir/dockerd.log)"
      sleep 0.2
    done
    log "started in $((($(date +%s%N) - started) / 1000000)) ms ($DOCKER_HOST)"
  elif ! is_answering; then
    fail "dockerd $(daemon_pid) of $dir does not answer"
  fi

  mkdir -p "$DOCKER_CONFIG/cli-plugins"
  install -m 755 "$repo/tools/fakes/docker-buildx" "$DOCKER_CONFIG/cli-plugins/docker-buildx"
  # The control plane first: the test image's terminal server is then built already.
  bash "$repo/scripts/control-plane-image.sh" "$dir/cache" >"$dir/control-plane-tag.new"
  mv "$dir/control-plane-tag.new" "$dir/control-plane-tag"
  bash "$repo/scripts/docker-test-image.sh" "$dir/cache" >"$dir/images.new"
  sed -n 2p "$dir/images.new" >"$dir/agents-image"
  sed -n 1p "$dir/images.new" >"$dir/base-image"
  rm "$dir/images.new"
  print_env
}

stop() {
  [ -d "$dir" ] || return 0
  exec 9>"$dir/lock"
  flock 9
  local pid
  if pid=$(daemon_pid); then
    kill -TERM "$pid"
    local deadline=$(($(date +%s) + stop_timeout))
    while kill -0 "$pid" 2>/dev/null; do
      if [ "$(date +%s)" -ge "$deadline" ]; then
        log "dockerd $pid did not stop within ${stop_timeout}s: killing it and its containerd"
        kill -KILL "$pid" 2>/dev/null || true
        if [ -s "$dir/exec/containerd/containerd.pid" ]; then
          kill -KILL "$(cat "$dir/exec/containerd/containerd.pid")" 2>/dev/null || true
        fi
      fi
      sleep 0.2
    done
    log "stopped"
  fi
  unmount_all
  rm -rf "$dir/exec" "$pidfile" "$socket"
  ip link del "$bridge" 2>/dev/null || true
}

case ${1:-} in
  start) start ;;
  env) print_env ;;
  status) daemon_pid >/dev/null && is_answering ;;
  stop) stop ;;
  purge)
    stop
    rm -rf "$dir"
    ;;
  *) fail "usage: docker-engine.sh start|env|status|stop|purge" ;;
esac
