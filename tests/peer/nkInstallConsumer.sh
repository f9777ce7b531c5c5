#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks what the C++ package holds, builds
# the consumer against it twice, through the CMake package nkPipe and through
# pkg-config, and runs both against the installed nkhost, which must find the
# installed module on its own.
# usage: nkInstallConsumer.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR CXX_COMPILER SANITIZER_FLAGS LSAN_SUPPRESSIONS
set -euo pipefail
build=$1 consumer=$2 work=$3 compiler=$4 flags=$5 suppressions=$6

fail() { echo "$*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# The public headers and no others; the stand-in host's libraries and programs only
# in <libdir>/nkpipe; our one shared library versioned, with the transport hidden.
libdir=$(find "$prefix" -name nkpipe.pc -printf '%h\n' | sed 's|/pkgconfig$||')
[ -n "$libdir" ] || fail "no nkpipe.pc installed"
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./nkhost/nkController.h ./nkhost/nkInterface.h ./nkhost/nkInterfaceObject.h ./nkhost/nkMessagePipeInterface.h ./nkhost/nkOSGWidget.h ./nkhost/nkQGLWidget.h ./nkhost/nkScenegraph.h ./nkhost/nkScript.h ./nkpipe/nkFrameSize.h ./nkpipe/nkFrameView.h ./nkpipe/nkPeerClient.h ./nkpipe/nkPeerError.h ./nkpipe/nkPipeBase.h ./nkpipe/nkPipeChooser.h ./nkpipe/nkPipeDirectory.h ./nkpipe/nkScriptOutput.h ./nkpipe/nkVersion.h " ] \
  || fail "installed headers: $headers"
for library in libnkKernel.so libnkInterfaces.so; do
  [ -e "$libdir/nkpipe/$library" ] || fail "$library is not in $libdir/nkpipe"
  [ ! -e "$libdir/$library" ] || fail "$library shadows a host's library in $libdir"
done
[ ! -e "$prefix/bin/nkhost" ] || fail "nkhost is installed in $prefix/bin"
cmp -s "$prefix/share/doc/nkpipe/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "the licence is not in $prefix/share/doc/nkpipe"
version=$(cat "$(dirname "$0")/../../VERSION")
soname=$(objdump -p "$libdir/libnkpipe.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libnkpipe.so.${version%.*}" ] || fail "libnkpipe.so has the soname '$soname'"
hidden=$(nm -D --defined-only -C "$libdir/libnkpipe.so" | cut -d' ' -f3- |
  grep -E '^((vtable|typeinfo|typeinfo name) for )?(boost|nkMessagePipe|nkPipeMessage|nkLivenessFile|nkPipeNameFor|nkFrameSizeText|nkParseFrameSizeText|nkFrameBytes)\b' || true)
[ -z "$hidden" ] || fail "libnkpipe.so exports its insides: $hidden"
leaked=$(grep -lwE 'nkMessagePipe|nkPipeMessage|nkSharedFrameSession' "$prefix"/include/nkpipe/*.h || true)
[ -z "$leaked" ] || fail "installed headers name the transport's insides: $leaked"

# A user's standard older than the headers need: nk::peer must raise it to C++17.
cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_STANDARD=14 \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" > "$work/build.log" || { cat "$work/build.log"; exit 1; }

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion nkpipe)" = "$version" ] || fail "pkg-config says version $(pkg-config --modversion nkpipe)"
grep -qx 'License: MIT' "$libdir/pkgconfig/nkpipe.pc" || fail "nkpipe.pc names no MIT licence"
# shellcheck disable=SC2086,SC2046
"$compiler" -std=c++17 $flags "$consumer/consumer.cc" -o "$work/consumer-pkg-config" \
  $(pkg-config --cflags --libs nkpipe) || fail "the consumer does not build with pkg-config"
# An older standard is stopped by the headers' own line, before anything else of them.
# shellcheck disable=SC2086,SC2046
first=$("$compiler" -std=c++14 -fsyntax-only "$consumer/consumer.cc" $(pkg-config --cflags nkpipe) 2>&1 | grep -m1 'error' || true)
case $first in
  *"nkpipe's headers need C++17 or later"*) ;;
  *) fail "a C++14 build's first error is not the headers' own: $first" ;;
esac

environment=()
# A sanitized host's embedded interpreter keeps some memory until the end.
[ -n "$flags" ] && environment=(LSAN_OPTIONS=suppressions=$suppressions)
coproc HOST { exec env "${environment[@]}" "$libdir/nkpipe/nkhost" --name "consumer_$$" 2> "$work/host.err"; }
host_pid=$HOST_PID
trap 'kill -KILL "$host_pid" 2> /dev/null || true' EXIT

pipe="" module=""
while IFS= read -r -t 60 line <&"${HOST[0]}"; do
  case $line in
    "nkhost: module "*" loaded") module=${line#nkhost: module }; module=${module% loaded} ;;
    "nkhost: pipe "*" open") pipe=${line#nkhost: pipe }; pipe=${pipe% open}; break ;;
  esac
done
[ -n "$pipe" ] || { echo "the installed nkhost opened no pipe:"; cat "$work/host.err"; exit 1; }
case $module in
  "$prefix"/*) ;;
  *) fail "the installed nkhost loaded $module, not the installed module" ;;
esac

for program in "$work/build/nkPipeConsumer" "$work/consumer-pkg-config"; do
  used=$(ldd "$program" | awk '$1 ~ /^libnkpipe[.]so/ { print $3 }')
  [ -n "$used" ] && [ "$(realpath "$used")" = "$(realpath "$libdir/$soname")" ] \
    || fail "$program does not use the installed $soname but '$used'"
  "$program" "$pipe"
done

kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
trap - EXIT
[ "$status" -eq 0 ] || { echo "nkhost exited with $status:"; cat "$work/host.err"; exit 1; }
# Every object of the pipe carries its name.
left=$(ls /dev/shm | grep -F -- "$pipe" || true)
[ -z "$left" ] || fail "left over in /dev/shm: $left"
echo "installed package: both consumers built and served by $pipe"
