#!/usr/bin/env bash
# Installs a build into a scratch prefix, builds the consumer project against the
# installed nkPipe package and runs it against the installed nkhost, which must find
# the installed module on its own.
# usage: nkInstallConsumer.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR CXX_COMPILER SANITIZER_FLAGS LSAN_SUPPRESSIONS
set -euo pipefail
build=$1 consumer=$2 work=$3 compiler=$4 flags=$5 suppressions=$6

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" > "$work/build.log" || { cat "$work/build.log"; exit 1; }

environment=()
# A sanitized host's embedded interpreter keeps some memory until the end.
[ -n "$flags" ] && environment=(LSAN_OPTIONS=suppressions=$suppressions)
coproc HOST { exec env "${environment[@]}" "$prefix/bin/nkhost" --name "consumer_$$" 2> "$work/host.err"; }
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
  *) echo "the installed nkhost loaded $module, not the installed module"; exit 1 ;;
esac

"$work/build/nkPipeConsumer" "$pipe"

kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
trap - EXIT
[ "$status" -eq 0 ] || { echo "nkhost exited with $status:"; cat "$work/host.err"; exit 1; }
for object in "$pipe" "${pipe}_1" "${pipe}_2"; do
  [ ! -e "/dev/shm/$object" ] || { echo "/dev/shm/$object is left over"; exit 1; }
done
# The transport never deletes a pipe's lock file; this test's unique name has no other user.
rm -f "/dev/shm/.nkpipe-locks-$(id -u)/$pipe"
echo "installed package: consumer built and served by $pipe"
