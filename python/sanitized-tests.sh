#!/usr/bin/env bash
# Runs the Python tests with the nkpipe module and nkhost built under AddressSanitizer
# and UndefinedBehaviorSanitizer. An instrumented extension loads into Debian's plain
# python3 only with the sanitizer runtimes preloaded, which is why the sanitizer build
# of the project leaves the module out and this script exists.
#   python/sanitized-tests.sh [build directory, default build-python-asan]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-python-asan}
jobs=$(scripts/build-jobs)
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DNK_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target nkPythonModule nkPythonTool nkhost

# The interpreter keeps allocations until it ends, so leaks are not looked for here.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$PWD/$build/python" NK_HOST="$PWD/$build/host/app/nkhost" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
