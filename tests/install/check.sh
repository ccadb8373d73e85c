#!/usr/bin/env bash
# Checks what a host gets from an installed tree and from an embedded build:
#   tests/install/check.sh <build folder>
#   1. cmake --install into a temporary prefix gives the versioned library, the stand-ins, the
#      header and both package files; the tree is then moved, as an installed tree may be;
#   2. the installed header compiles alone as C99, C11, C++11 and C++17 with -Wall -Wextra
#      -pedantic -Werror (gcc, g++, and clang when installed);
#   3. examples/first_hour.c is built against the moved tree twice, with pkg-config and as the
#      find_package project examples/, and each build is run against the device simulator and
#      GStreamer's RTSP server; ffprobe and ffmpeg check its recording and snapshot;
#   4. tests/install/embed builds the library with add_subdirectory (no tests, benchmarks,
#      tools or test variants of the stand-ins) and its host finds the stand-ins.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: tests/install/check.sh <build folder>}" && pwd)
tmp=$(mktemp -d /tmp/kv-install-XXXXXX)
. "$top/tools/peers.sh"
cleanup() {
  kv_stop_peers
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "install check: $*" >&2; exit 1; }

echo "-- cmake --install"
cmake --install "$build" --prefix "$tmp/staged" >/dev/null
for f in lib/libKorvantis.so lib/libKorvantis.so.1 lib/libVidora.so lib/libConduix.so lib/libRemuxel.so \
         lib/libVoxlane.so include/Korvantis.h lib/pkgconfig/korvantis.pc lib/cmake/Korvantis/KorvantisConfig.cmake \
         lib/cmake/Korvantis/KorvantisConfigVersion.cmake lib/cmake/Korvantis/KorvantisTargets.cmake; do
  [ -e "$tmp/staged/$f" ] || fail "$f not installed"
done
soname=$(readelf -d "$tmp/staged/lib/libKorvantis.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libKorvantis.so.1 ] || fail "SONAME is '$soname'"
! grep -rq "$tmp\|$top\|$build" "$tmp/staged/lib/pkgconfig" "$tmp/staged/lib/cmake" || fail "a package file holds an absolute path"
# An installed tree may move: everything below refers to the new place only.
mv "$tmp/staged" "$tmp/prefix"
prefix="$tmp/prefix"
echo "   $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"

echo "-- the installed header alone"
printf '#include <Korvantis.h>\nint main(void) { return KV_ERROR_NONE + KV_RECORD_MP4 + KV_RTSP_MODE_TCP; }\n' >"$tmp/h.c"
cp "$tmp/h.c" "$tmp/h.cpp"
compilers="gcc:c99 gcc:c11 g++:c++11 g++:c++17"
if command -v clang >/dev/null; then compilers="$compilers clang:c99 clang:c11 clang++:c++11 clang++:c++17"; fi
for c in $compilers; do
  cc=${c%%:*} std=${c#*:}
  src="$tmp/h.c"; [[ $std == c++* ]] && src="$tmp/h.cpp"
  "$cc" -std="$std" -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$src" -o "$tmp/h.o" ||
    fail "the header does not compile cleanly with $cc -std=$std"
done
echo "   clean: $compilers"


echo "-- first_hour with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c99 -Wall -Wextra -pedantic -Werror "$top/examples/first_hour.c" $(pkg-config --cflags --libs korvantis) \
  -lpthread -Wl,-rpath,"$(pkg-config --variable=libdir korvantis)" -o "$tmp/first_hour_pc"

echo "-- first_hour with find_package"
cmake -S "$top/examples" -B "$tmp/fp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Werror" >/dev/null
cmake --build "$tmp/fp" >/dev/null

mkdir -p "$tmp/peers"
kv_start_devsim "$tmp/peers"
kv_start_rtsp "$tmp/peers"
[ -n "$KV_RTSP_URL" ] || fail "GStreamer's RTSP server did not start: $(cat "$tmp/peers/rtsp.log")"

# Runs one build of the example and checks its files with ffprobe and ffmpeg.
run_example() { # name, program
  local out="$tmp/out-$1"
  mkdir -p "$out"
  echo "-- run $1"
  "$2" "$KV_DEVSIM_URL" "$KV_RTSP_URL" "$out" >"$out/log" 2>&1 || { cat "$out/log"; fail "$1 failed"; }
  grep -E '^[0-9]\. ' "$out/log" | sed 's/^/   /'
  local movie="$out/record.mp4" picture="$out/snapshot.jpg"
  [ "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$movie")" = "h264,320,240" ] ||
    fail "$1: recording is not 320x240 H.264"
  local duration
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$movie")
  awk -v d="$duration" 'BEGIN { exit !(d >= 3.5 && d <= 6.5) }' || fail "$1: recording lasts $duration s"
  [ -z "$(ffmpeg -v warning -i "$movie" -f null - 2>&1)" ] || fail "$1: recording does not decode cleanly"
  [ "$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$picture")" = "mjpeg,320,240" ] ||
    fail "$1: snapshot is not a 320x240 JPEG"
  echo "   recording: H.264 320x240, $duration s; snapshot: JPEG 320x240"
}
run_example pkg-config "$tmp/first_hour_pc"
run_example find_package "$tmp/fp/first_hour"
kv_stop_peers

echo "-- add_subdirectory"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$top/tests/install/embed" -B "$tmp/embed" -G Ninja -DKORVANTIS_SOURCE_DIR="$top" -DKV_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
[ ! -e "$tmp/embed/korvantis/tests" ] && [ ! -e "$tmp/embed/korvantis/bench" ] && [ ! -e "$tmp/embed/korvantis/tools" ] ||
  fail "an embedded build configures tests, benchmarks or tools"
cmake --build "$tmp/embed" -j "${KV_JOBS:-$(nproc)}" >/dev/null
[ -z "$(find "$tmp/embed/korvantis/lib" -path "*/variants/*" -type f)" ] || fail "an embedded build builds the stand-ins' test variants"
"$tmp/embed/embed_host" | sed 's/^/   /'
echo "-- install and link: passed"
