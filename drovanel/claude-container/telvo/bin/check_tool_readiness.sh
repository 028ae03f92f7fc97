#!/telvo/nix_bin/sh
# Claude Code's pre-tool hook: waits until the ready marker ($1) exists, at most
# DROVANEL_TOOL_READINESS_TIMEOUT seconds; exit status 2 (which makes Claude Code refuse the tool call
# and show the reason) when it never came.
marker=${1:?usage: check_tool_readiness.sh MARKER}
limit=${DROVANEL_TOOL_READINESS_TIMEOUT:-120}
[ -e "$marker" ] && exit 0
echo "check_tool_readiness: waiting for $marker" >&2
waited=0
while [ ! -e "$marker" ]; do
  if [ "$waited" -ge $((limit * 10)) ]; then
    echo "Tools are not ready after ${limit} s ($marker is missing)" >&2
    exit 2
  fi
  /telvo/nix_bin/sleep 0.1
  waited=$((waited + 1))
done
