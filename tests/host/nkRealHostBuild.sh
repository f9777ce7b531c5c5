#!/usr/bin/env bash
# Builds the module as for a real host: a directory of the host's own headers (copies
# of the stand-in declarations, under another path) and the host's two libraries (the
# stand-ins, from another build), named by NK_HOST_INCLUDE_DIR and NK_HOST_LIBRARIES.
# Checks that the module compiles against those headers and links those libraries,
# that the stand-ins, nkhost and the tests are left out, what would be installed, and
# that a half-named or incomplete host is refused at configure time, and that
# libraries which carry the host's names but define none of its services fail the
# module's link, naming what is missing.
# usage: nkRealHostBuild.sh SOURCE_DIR WORK_DIR KERNEL_LIBRARY INTERFACES_LIBRARY CXX_COMPILER
#          EMPTY_KERNEL_LIBRARY EMPTY_INTERFACES_LIBRARY
set -euo pipefail
source=$1 work=$2 kernel=$3 interfaces=$4 compiler=$5 empty_kernel=$6 empty_interfaces=$7

fail() { echo "$*"; exit 1; }
# CMake wraps its messages; this reads them as one line.
said() { tr -s ' \n' '  ' < "$2" | grep -qF -- "$1"; }

rm -rf "$work"
mkdir -p "$work/host-sdk"
cp "$source"/hostapi/*.h "$work/host-sdk/"
common=(-S "$source" -DCMAKE_BUILD_TYPE=Release -DNK_BUILD_PYTHON=OFF -DCMAKE_CXX_COMPILER="$compiler")

# Half a host, or one whose headers lack a class, is refused with the reason.
if cmake "${common[@]}" -B "$work/half" -DNK_HOST_INCLUDE_DIR="$work/host-sdk" > "$work/half.log" 2>&1; then
  fail "a host named by its headers alone was accepted"
fi
said "name a real host together: give both" "$work/half.log" || { cat "$work/half.log"; fail "no reason for the half host"; }
mkdir -p "$work/lacking"
cp "$work/host-sdk"/*.h "$work/lacking/"
rm "$work/lacking/nkScript.h"
if cmake "${common[@]}" -B "$work/lacking-build" -DNK_HOST_INCLUDE_DIR="$work/lacking" \
    -DNK_HOST_LIBRARIES="$kernel;$interfaces" > "$work/lacking.log" 2>&1; then
  fail "a host without nkScript.h was accepted"
fi
said "has no nkScript.h" "$work/lacking.log" || { cat "$work/lacking.log"; fail "no reason for the lacking host"; }

cmake "${common[@]}" -B "$work/build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DNK_HOST_INCLUDE_DIR="$work/host-sdk" \
  -DNK_HOST_LIBRARIES="$kernel;$interfaces" > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
said "The module is built against the host's headers in $work/host-sdk" "$work/configure.log" \
  || { cat "$work/configure.log"; fail "configure does not say which host it builds for"; }
targets=$(cmake --build "$work/build" --target help)
for left_out in nkhost nkKernel nkInterfaces nkStrictHost nkPeerClientTest; do
  ! grep -qw "$left_out" <<< "$targets" || fail "$left_out is built for a real host"
done

cmake --build "$work/build" --target nkMessagePipeKernelModule -j 2 > "$work/build.log" 2>&1 \
  || { cat "$work/build.log"; exit 1; }
commands=$(grep '"command"' "$work/build/compile_commands.json" | grep 'nkMessagePipeInterfaceImpl.cc')
grep -q -- "-I$work/host-sdk " <<< "$commands" || fail "the module is not compiled against the host's headers: $commands"
! grep -q -- "-I$source/hostapi " <<< "$commands" || fail "the module is compiled against the stand-ins' headers: $commands"

module=$(find "$work/build" -name libnkMessagePipeKernelModule.so)
needed=$(readelf -d "$module" | awk '/NEEDED/ { print $NF }' | tr -d '[]' | tr '\n' ' ')
for library in libnkKernel.so libnkInterfaces.so; do
  grep -qw "$library" <<< "$needed" || fail "the module does not link $library: $needed"
done
runpath=$(readelf -d "$module" | awk '/RUNPATH/ { print $NF }' | tr -d '[]')
IFS=: read -ra searched <<< "$runpath"
for directory in "${searched[@]}"; do
  case $directory in
    "$(dirname "$kernel")" | "$(dirname "$interfaces")" | "") ;;
    *) fail "the module looks for libraries in $directory, beside the host's" ;;
  esac
done

# Installed: the module and the interface header, not the stand-ins' headers, libraries or nkhost.
install=$(cat "$work/build/cmake_install.cmake")
grep -q 'nkMessagePipeInterface.h' <<< "$install" || fail "the interface header is not installed"
grep -q 'libnkMessagePipeKernelModule.so' <<< "$install" || fail "the module is not installed"
for left_out in "\"$source/hostapi/\"" libnkKernel.so libnkInterfaces.so "app/nkhost\""; do
  ! grep -qF -- "$left_out" <<< "$install" || fail "$left_out is installed for a real host"
done
# The same build against libraries without the services: the link, not the host's
# load, says which are missing.
cmake "${common[@]}" -B "$work/build" -DNK_HOST_LIBRARIES="$empty_kernel;$empty_interfaces" \
  > "$work/empty-configure.log" 2>&1 || { cat "$work/empty-configure.log"; exit 1; }
if cmake --build "$work/build" --target nkMessagePipeKernelModule -j 2 > "$work/empty-build.log" 2>&1; then
  fail "the module linked against host libraries that define none of its services"
fi
for service in 'nkInterfaceObject::nkInterfaceObject()' 'nkScript::run(char const*)' 'nkScenegraph::isEmpty()' \
    'nkController::isRunning()' 'nkOSGWidget::getMGLW(int)' 'nkQGLWidget::pixelWidth() const' \
    'nkOSGWidget::captureImage(unsigned char*, bool)'; do
  said "undefined reference to \`$service'" "$work/empty-build.log" \
    || { cat "$work/empty-build.log"; fail "the failed link does not name $service"; }
done
echo "the module builds against the host in $work/host-sdk"
