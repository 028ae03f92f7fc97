#!/usr/bin/env bash
# The whole road of a new user, through the run command: on a fresh HOME and data folder,
# `scripts/run.sh` builds, prepares what a task needs and serves; the model key goes in through the
# onboarding route; two projects, one on the default development container and one with a
# devcontainer.json of its own, each run a Claude Code task whose model answers from a recorded reply
# (the integration-test mode: no model request leaves the machine); a headless Chromium page that the
# program serves shows the answers it hears on the stream; a task is archived and the program stops on
# Ctrl-C. A second start on the same folders must prepare nothing. Prints the times at the end; on a
# failure, the reason and the tail of the program's log, and exits non-zero.
#
#   bash scripts/road-test.sh
#   PRESET                       the build the run command makes and runs (default: asan)
#   ROAD_TEST_FIRST_START_BOUND  seconds the first start may take (default: 1800)
# Docker: the engine DOCKER_HOST names, else this checkout's own (`scripts/docker-engine.sh start`).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd -P)
export PRESET=${PRESET:-asan}
say() { echo "road-test: $*" >&2; }

# Bounds of the waits, in seconds; the first start may build the control plane and the base images.
first_start_bound=${ROAD_TEST_FIRST_START_BOUND:-1800}
start_bound=300
answer_bound=300
stop_bound=30

if [ -z "${DOCKER_HOST:-}" ] && bash scripts/docker-engine.sh status 2>/dev/null; then
  eval "$(bash scripts/docker-engine.sh env | grep -E '^export DOCKER_(HOST|CONFIG)=')"
fi
if ! docker info >/dev/null 2>&1; then
  say "no Docker engine answers (DOCKER_HOST=${DOCKER_HOST:-unset}): start this checkout's with"
  say "\`bash scripts/docker-engine.sh start\`, or point DOCKER_HOST at one"
  exit 1
fi

# What this machine has installed stays found under the fresh HOME: the pinned npm programs (else
# fetched again) and the compiler cache (else the build runs cold when it has anything to do).
cache=${XDG_CACHE_HOME:-$HOME/.cache}
export DROVANEL_AGENT_CLIS_CACHE=${DROVANEL_AGENT_CLIS_CACHE:-$cache/drovanel/agent-clis}
export DROVANEL_BROWSER_TEST_CACHE=${DROVANEL_BROWSER_TEST_CACHE:-$cache/drovanel/browser-test}
if [ -z "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then
  CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || true)
  if [ -n "$CCACHE_DIR" ]; then export CCACHE_DIR; else unset CCACHE_DIR; fi
fi
chromium=/usr/bin/chromium
[ -x "$chromium" ] || {
  say "no Chromium at $chromium (scripts/install-deps.sh installs it)"
  exit 1
}
playwright=$(bash scripts/browser-test.sh install)/node_modules/playwright-core

work=$(mktemp -d /tmp/drovanel-road.XXXXXX)
log=$work/run.log
frontend=$repo/build/$PRESET/share/drovanel/frontend-dist
prefix=road-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
program_pid=
browser_pid=
is_frontend_ours=false

stop_program() {
  [ -n "$program_pid" ] || return 0
  kill -INT "$program_pid" 2>/dev/null || true
  for _ in $(seq $((stop_bound * 10))); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=
}

clean_up() {
  local status=$?
  set +e
  if [ -n "$browser_pid" ]; then kill "$browser_pid" 2>/dev/null; fi
  stop_program
  if [ "$is_frontend_ours" = true ]; then rm -rf "$frontend"; fi
  local containers images
  mapfile -t containers < <(timeout 120 docker ps -aq --filter "name=$prefix")
  if [ ${#containers[@]} -gt 0 ]; then timeout 120 docker rm -f "${containers[@]}" >/dev/null; fi
  mapfile -t images < <(timeout 120 docker images --format '{{.Repository}}:{{.Tag}}' --filter "reference=$prefix*")
  if [ ${#images[@]} -gt 0 ]; then timeout 300 docker rmi -f "${images[@]}" >/dev/null; fi
  # What a stopped build left untagged on top of the own definition's image.
  timeout 120 docker image prune -f --filter "label=road-test.run=$prefix" >/dev/null
  if [ "$status" -ne 0 ] && [ -f "$log" ]; then
    say "the program's log, last 60 lines (kept whole in /tmp/$prefix.log):"
    tail -n 60 "$log" >&2
    cp "$log" "/tmp/$prefix.log"
  fi
  # The data folder holds files the containers' user owns; none of it is kept.
  rm -rf "$work"
  exit "$status"
}
trap clean_up EXIT
trap 'exit 130' INT TERM

fail() {
  say "FAILED: $*"
  exit 1
}

# The fresh user: their HOME, data folder, session token and a free loopback port.
mkdir -p "$work/home" "$work/data" "$work/replies"
export HOME=$work/home DROVANEL_FOLDER=$work/data
unset XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME
git config --global user.name "Road Test"
git config --global user.email "road-test@localhost"
git config --global init.defaultBranch main
SESSION_TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
export SESSION_TOKEN
# The agent's integration-test mode: Claude Code's proxy in the task's container replays
# $work/replies/task_<i>.llm_cache_db (i: the agent task's place by creation); no gateway, no
# checks; containers and images carry the run's prefix.
export TESTING__INTEGRATION_ENABLED=true TESTING__SNAPSHOT_PATH=$work/replies
export TESTING__CONTAINER_PREFIX=$prefix
export TELVO_GATEWAY_BASE_URL='' DOCKER_PROVIDER_ENABLED=true IS_CHECKS_ENABLED=false

api() {
  local method=$1 path=$2 body=${3:-}
  local args=(-sS -m 60 -X "$method" -H "x-session-token: $SESSION_TOKEN" -w '\n%{http_code}')
  if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data "$body"); fi
  curl "${args[@]}" "$base$path"
}
# Calls the API; fails unless it answers 200 or 204. Prints the body.
call() {
  local reply status
  reply=$(api "$@") || fail "$1 $2: no answer"
  status=${reply##*$'\n'}
  if [ "$status" != 200 ] && [ "$status" != 204 ]; then fail "$1 $2 answered $status: ${reply%$'\n'*}"; fi
  printf '%s' "${reply%$'\n'*}"
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Starts the run command in the background (in this shell: the program ends when its parent does)
# and waits until the program answers; sets `listening` to the seconds that took and `steps` to
# those of the run command's steps (build, prepare, program), as seen from polling its log.
start_program() {
  local bound=$1 started preparing='' starting=''
  : >"$log"
  started=$(now)
  bash scripts/run.sh --no-open-browser --port "$port" >>"$log" 2>&1 &
  program_pid=$!
  for _ in $(seq $((bound * 4))); do
    kill -0 "$program_pid" 2>/dev/null || fail "the run command ended before the program listened"
    if [ -z "$preparing" ] && grep -q '^== preparing' "$log"; then preparing=$(since "$started"); fi
    if [ -z "$starting" ] && grep -q '^== starting' "$log"; then starting=$(since "$started"); fi
    if curl -s -m 5 -o /dev/null -H "x-session-token: $SESSION_TOKEN" "$base/api/v1/config/status"; then
      listening=$(since "$started")
      steps=$(awk -v p="${preparing:-0}" -v s="${starting:-0}" -v l="$listening" \
        'BEGIN { printf "build %.1f s, prepare %.1f s, program %.1f s", p, s - p, l - s }')
      return 0
    fi
    sleep 0.25
  done
  fail "the program did not answer on $base within $bound s"
}

# Sends Ctrl-C and fails unless the program exits 0 within the bound.
stop_cleanly() {
  local waited=0 status=0
  kill -INT "$program_pid"
  while kill -0 "$program_pid" 2>/dev/null; do
    [ "$waited" -lt $((stop_bound * 10)) ] || fail "the program did not stop within $stop_bound s of Ctrl-C"
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$program_pid" || status=$?
  program_pid=
  [ "$status" -eq 0 ] || fail "the program exited $status on Ctrl-C"
}

# The recorded model answers, one text reply each (the reply format of tools/model-proxy).
answer_default="The answer from the default development container."
answer_own="The answer from a definition of the repository's own."
recorded() { jq -cn --arg text "$1" '{replies: [{content: [{type: "text", text: $text}],
  stop_reason: "end_turn", usage: {input_tokens: 12, output_tokens: 7}}]}'; }
recorded "$answer_default" >"$work/replies/task_0.llm_cache_db"
recorded "$answer_own" >"$work/replies/task_1.llm_cache_db"

if [ -e "$frontend" ]; then fail "$frontend exists already: a frontend is in place, not replacing it"; fi

# ---- The first start: builds and prepares what is missing.
say "first start (PRESET=$PRESET, port $port, log $log)"
start_program "$first_start_bound"
first_listening=$listening first_steps=$steps
say "listening after $first_listening s ($first_steps)"
grep -q '^prepare: default development container ready' "$log" ||
  fail "prepare did not make the default development container ready"
default_image=$(sed -n 's/^prepare: default development container ready (\(.*\))$/\1/p' "$log" | tail -n 1)
docker image inspect "$default_image" >/dev/null 2>&1 || fail "no image $default_image on the engine"

unguarded=$(curl -s -m 60 -o /dev/null -w '%{http_code}' "$base/api/v1/projects") || true
[ "$unguarded" = 401 ] || [ "$unguarded" = 403 ] ||
  fail "a request without the session token answered $unguarded"

# ---- Onboarding: the model key, and the variables that keep Claude Code off every other address,
# in the user's secrets file of the data folder (no route writes it).
call POST /api/v1/config/api-key '"sk-ant-api-road-test"' >/dev/null
[ "$(call GET /api/v1/anthropic_credentials_exists)" = true ] || fail "the key entered is not stored"
printf '%s\n' DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1 \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 >"$DROVANEL_FOLDER/.env"

# ---- Two repositories: one without a container definition, one with its own (built on the default
# image the run command prepared, so that it builds offline; its label shows it was used).
make_repo() {
  mkdir -p "$1"
  git -C "$1" init -q
  echo "# $(basename "$1")" >"$1/README.md"
}
plain=$work/repos/plain
own=$work/repos/own
make_repo "$plain"
git -C "$plain" add -A && git -C "$plain" commit -qm "first"
make_repo "$own"
mkdir -p "$own/.devcontainer"
printf 'FROM %s\nLABEL road-test.run=%s road-test.definition=own\n' "$default_image" "$prefix" \
  >"$own/.devcontainer/Dockerfile"
printf '{"build": {"dockerfile": "Dockerfile"}, "containerUser": "drovaneluser"}\n' \
  >"$own/.devcontainer/devcontainer.json"
git -C "$own" add -A && git -C "$own" commit -qm "first, with a container definition"

open_project() {
  call POST /api/v1/projects/initialize "$(jq -cn --arg path "$1" '{projectPath: $path}')" | jq -er .objectId ||
    fail "opening $1 gave no project id"
}
plain_project=$(open_project "$plain")
own_project=$(open_project "$own")

# ---- The fixture frontend beside the program's resources (the program serves only that folder).
is_frontend_ours=true
mkdir -p "$frontend"
cat >"$frontend/index.html" <<'EOF'
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Road test</title>
<link rel="icon" href="data:,">
</head>
<body>
<p id="state">starting</p>
<ul id="chat"></ul>
<script>
// As a frontend does: the session cookie first (HttpOnly, never seen here), then the stream, which
// the browser opens with the cookie; every chat text a frame carries is listed once.
window.road = {state: 'starting', frames: 0, texts: [], error: null};
function show(state) {
  window.road.state = state;
  document.getElementById('state').textContent = state;
}
function add(text) {
  if (window.road.texts.includes(text)) return;
  window.road.texts.push(text);
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('chat').appendChild(item);
}
(async () => {
  try {
    const answer = await fetch('/api/v1/session-token');
    if (answer.status !== 204) throw new Error('the session cookie was refused: ' + answer.status);
  } catch (error) {
    window.road.error = String(error);
    show('failed');
    return;
  }
  const socket = new WebSocket(`ws://${location.host}/api/v1/stream/ws`);
  socket.onopen = () => show('open');
  socket.onmessage = (event) => {
    const frame = JSON.parse(event.data);
    for (const update of Object.values(frame.taskUpdateByTaskId || {})) {
      const messages = [...(update.chatMessages || []), update.inProgressChatMessage || {}];
      for (const message of messages) {
        for (const block of message.content || []) {
          if (typeof block.text === 'string') add(block.text);
        }
      }
    }
    window.road.frames += 1;
  };
  socket.onclose = (event) => {
    window.road.error = 'closed with ' + event.code;
    show(window.road.frames === 0 ? 'failed' : 'closed');
  };
})();
</script>
</body>
</html>
EOF

# The page opens before the tasks start: the answers must reach it as they come, and again with the
# full state after a reload.
browser_input=$(jq -cn --arg url "$base/" --arg a "$answer_default" --arg b "$answer_own" \
  --arg playwright "$playwright" --arg chromium "$chromium" --argjson timeout "$answer_bound" \
  '{url: $url, texts: [$a, $b], timeoutSeconds: $timeout, playwright: $playwright, chromium: $chromium}')
node scripts/road-test-browser.js "$browser_input" >"$work/browser.out" 2>"$work/browser.err" &
browser_pid=$!

# ---- The tasks: one in each project, in this order (the order names their recorded replies).
start_task() {
  call POST "/api/v1/projects/$1/tasks" \
    "$(jq -cn --arg prompt "$2" '{prompt: $prompt, model: "CLAUDE-4-SONNET", sourceBranch: "main"}')" |
    jq -er .id || fail "starting a task in $1 gave no task id"
}
tasks_started=$(now)
plain_task=$(start_task "$plain_project" "Say something from the default container")
own_task=$(start_task "$own_project" "Say something from our own container")
say "tasks $plain_task and $own_task started"

# The answer is stored: an agent message of the task carrying the recorded text.
database=$DROVANEL_FOLDER/database.db
is_answered() {
  local count
  count=$(sqlite3 -readonly "file:$database?mode=ro" \
    "select count(*) from saved_agent_message where task_id = '$1' and source = 'AGENT'
       and instr(message, '${2//\'/\'\'}') > 0;" 2>/dev/null) || return 1
  [ "${count:-0}" -gt 0 ]
}
first_answer=
for _ in $(seq $((answer_bound * 2))); do
  if [ -z "$first_answer" ] && is_answered "$plain_task" "$answer_default"; then
    first_answer=$(since "$tasks_started")
    say "first answer stored after $first_answer s"
  fi
  if [ -n "$first_answer" ] && is_answered "$own_task" "$answer_own"; then break; fi
  sleep 0.5
done
[ -n "$first_answer" ] || fail "no stored answer for the task without a definition within $answer_bound s"
is_answered "$own_task" "$answer_own" ||
  fail "no stored answer for the task with its own definition within $answer_bound s"
both_answers=$(since "$tasks_started")
[ -n "$(docker ps -aq --filter "name=$prefix" --filter "label=road-test.definition=own")" ] ||
  fail "no task container of the repository's own definition (did the build fall back to the default?)"
# The tasks ran on the control plane prepare named (the asan tests write their own tag into the
# build's resources: a test program started since would swap it under the program).
tag=$(cat resources/primitives/hashes/control_plane_local_tag.txt)
grep -q "Making sure telvo_control_plane_${tag}_" "$log" ||
  fail "the tasks did not mount the control plane prepare built (drovanelbase_nix:local_build_$tag)"

# ---- The page.
browser_status=0
wait "$browser_pid" || browser_status=$?
browser_pid=
[ "$browser_status" -eq 0 ] || fail "the page did not show the answers: $(cat "$work/browser.err")"
page_seconds=$(jq -r .seconds "$work/browser.out")

# ---- Archive, then Ctrl-C.
call PATCH "/api/v1/projects/$plain_project/tasks/$plain_task/archive" '{"isArchived": true}' >/dev/null
# A task that still runs is stopped first: archived once its runner has finished.
task_row() {
  sqlite3 -readonly "file:$database?mode=ro" \
    "select is_archived, is_archiving, outcome from task_latest where object_id = '$plain_task';"
}
for _ in $(seq $((stop_bound * 2))); do
  if [ "$(task_row | cut -d'|' -f1)" = 1 ]; then break; fi
  sleep 0.5
done
[ "$(task_row | cut -d'|' -f1)" = 1 ] ||
  fail "the task is not stored as archived within $stop_bound s (is_archived|is_archiving|outcome: $(task_row))"
stop_cleanly
say "stopped cleanly"
rm -rf "$frontend"
is_frontend_ours=false

# ---- The second start on the same folders: nothing left to prepare.
start_program "$start_bound"
second_listening=$listening second_steps=$steps
say "second start: listening after $second_listening s ($second_steps)"
if grep -q '^prepare: building' "$log"; then fail "the second start built again: $(grep '^prepare:' "$log")"; fi
grep -q '^prepare: control plane ready' "$log" || fail "the second start did not find the control plane ready"
grep -q '^prepare: default development container ready' "$log" ||
  fail "the second start did not find the default development container ready"
stop_cleanly

cat <<EOF
road-test: passed
  listening, first start:   $first_listening s ($first_steps)
  listening, second start:  $second_listening s ($second_steps)
  first answer stored:      $first_answer s after the tasks' start (both: $both_answers s)
  answers on the page:      $page_seconds s after it opened
EOF
