#!/usr/bin/env bash
# Builds the naming check's compiler plugin (tools/names-plugin) and prints its path. The gate's
# build loads it (DROVANEL_NAMES_PLUGIN), so that every file it compiles has its names checked.
# Rebuilt only when its source is newer.
#
# usage: names-plugin.sh [OUT]   (OUT: build/names-plugin/drovanel_names.so by default)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/names-plugin/drovanel_names.so}
source=tools/names-plugin/names_plugin.cpp
if [ ! -f "$out" ] || [ "$source" -nt "$out" ]; then
  mkdir -p "$(dirname "$out")"
  lib=$(llvm-config-16 --libdir)
  # Against the compiler's own shared libraries; clang-tidy's check and its framework are linked in.
  # LLVM is built without RTTI and exceptions: the plugin is too.
  clang++-16 $(llvm-config-16 --cxxflags) -O2 -fPIC -shared "$source" -o "$out.tmp" \
    "$lib/libclangTidyReadabilityModule.a" "$lib/libclangTidy.a" "$lib/libclangTidyUtils.a" \
    "$lib/libclang-cpp.so.16" "$lib/libLLVM-16.so"
  mv "$out.tmp" "$out"
fi
realpath "$out"
