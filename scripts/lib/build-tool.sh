# Sourced. Builds one of our tools (a CMake project under tools/) statically, in the build folder the
# control plane's preparation and the test image share, so that the two build it once between them;
# one at a time, as both may run together.
#
#   build_tool REPO PROGRAM TARGET    builds tools/PROGRAM and installs its program as TARGET
build_tool() {
  local repo=$1 program=$2 target=$3
  local build=$repo/build/control-plane-$program
  mkdir -p "$build"
  (
    flock 8
    cmake -S "$repo/tools/$program" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER=clang++-16 -DTTYD_STATIC=ON --no-warn-unused-cli >/dev/null
    cmake --build "$build" >/dev/null
    install -m 755 "$build/$program" "$target"
  ) 8>"$build/.lock"
}
