#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, the agent programs the tests run in
# containers (scripts/agent-clis.sh), the browser test's driver (scripts/browser-test.sh) and the
# object store the image publishing tests upload to (scripts/s3rver.sh), the release program's
# `just` (scripts/just.sh) and the OpenAPI validator of the schema export's test (scripts/redocly.sh).
# Idempotent: a no-op when all are present.
set -euo pipefail

packages=(
  # toolchain: clang compiles the sanitized build about twice as fast as GCC, and its objects serve
  # the fuzz targets too (libFuzzer and the sanitizer runtimes); g++ brings the standard library
  clang-16 libclang-rt-16-dev g++ cmake ninja-build ccache pkg-config clang-format
  lld  # the linker: links the test programs several times faster than ld.bfd
  clang-tidy-16  # the naming check (scripts/check-names.sh), of the compiler's own version
  # the naming check's compiler plugin (tools/names-plugin): clang-tidy's libraries and the headers
  # of clang and LLVM
  libclang-16-dev llvm-16-dev
  # llvm-symbolizer-16, of the compiler's own version: sanitizer reports name their lines, and
  # ThreadSanitizer's suppressions match symbolised frames only
  llvm-16
  # libraries (Boost 1.81: the unversioned names pull 1.74, which lacks Describe)
  libboost1.81-dev libboost-stacktrace1.81-dev
  nlohmann-json3-dev libfmt-dev libtomlplusplus-dev libcli11-dev
  # simdjson: stored messages and transcripts are parsed in bulk several times faster than through
  # nlohmann's lexer (the tree handed to the codec stays nlohmann's)
  libsimdjson-dev
  libsqlite3-dev libpq-dev libcurl4-openssl-dev libssl-dev zlib1g-dev uuid-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the system drives
  git rsync  # rsync: the export of a repository's uncommitted state copies its git folder
  # unison 2.52: Pairing Mode's two-way sync (the control plane carries the same package's binary);
  # rsync makes its one-way replica. The versioned package installs only unison-2.52; the program
  # runs `unison`, which the unversioned package links to it.
  unison-2.52 unison
  # PostgreSQL 15 server: the tests run every storage test against a throwaway cluster too
  postgresql
  # the tests' private Docker engine (Debian's dockerd 20.10 with containerd, runc and tini; the
  # install stays small without recommends), the bridge it gets (ip) and, for the test base image
  # copied from this host, tmux and ssh-keygen
  docker.io iproute2 tmux openssh-client
  # sshd: the remote-command tests run against a throwaway server on a loopback port
  openssh-server
  # Node.js: its npm installs the pinned agent programs the tests run in containers and the browser
  # test's driver, which it runs
  nodejs
  # nginx: the agents' terminal proxy checks its token in nginx, which the test base image copies from here
  nginx
  # patchelf: the control plane's programs load their libraries from /telvo; an image base assembled
  # from this host's packages carries it (scripts/control-plane-base.sh)
  patchelf
  # the browser test's headless browser, driven by the pinned playwright-core (scripts/browser-test.sh):
  # Playwright's own browser download cannot run here
  chromium
  # the distribution registry (2.8.2): the maintainer command line's tests push the control plane to
  # a throwaway one on a loopback port, as the real registry receives it
  docker-registry
  # the run command's whole-road test (scripts/road-test.sh) reads replies and the database with them
  jq sqlite3
  # the AWS command line the release program uploads desktop packages with (its tests upload to the
  # loopback object store)
  awscli
  # the commit-hook runner of `drovanel_release manual-precommit` (the repository's local hooks)
  pre-commit
  # the working tree's archive that refreshes a control-plane volume, and its unzip in the control
  # plane (whose base is assembled from this host's packages)
  zip unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Debian ships npm apart from nodejs; other builds of nodejs carry it.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Installed services (nginx on port 80, sshd, PostgreSQL) must not start on this machine: the tests
  # start their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bash "$(dirname "$0")/agent-clis.sh" install >/dev/null
bash "$(dirname "$0")/browser-test.sh" install >/dev/null
bash "$(dirname "$0")/s3rver.sh" install >/dev/null
bash "$(dirname "$0")/just.sh" install >/dev/null
bash "$(dirname "$0")/redocly.sh" install >/dev/null
