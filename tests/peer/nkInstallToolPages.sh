#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks that nkpipe's man pages and bash
# completion come with it: a page for the tool and one for each command its help
# lists, each one man renders, and a completion that bash-completion finds for the
# prefix (in XDG_DATA_DIRS) and that completes commands, options and files.
# usage: nkInstallToolPages.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2

fail() { echo "$*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
tool=$prefix/bin/nkpipe
[ -x "$tool" ] || fail "no nkpipe in $prefix/bin"

pages=$prefix/share/man/man1
commands=$("$tool" help | awk '/^commands:$/ { inside = 1; next } inside && /^$/ { exit } inside && substr($0, 3, 1) != " " { print $1 }')
for page in nkpipe $(printf 'nkpipe-%s ' $commands); do
  [ -f "$pages/$page.1" ] || fail "no man page $page.1 in $pages"
  shown=$(MANWIDTH=80 man --warnings -l "$pages/$page.1" 2> "$work/man.err" | col -b)
  [ ! -s "$work/man.err" ] || fail "man warns about $page.1: $(cat "$work/man.err")"
  grep -q "^NAME" <<< "$shown" || fail "$page.1 has no NAME: $shown"
  grep -q "^SYNOPSIS" <<< "$shown" || fail "$page.1 has no SYNOPSIS: $shown"
  grep -q "^EXAMPLES" <<< "$shown" || fail "$page.1 has no EXAMPLES: $shown"
  grep -q "^ *$page \+- " <<< "$shown" || fail "$page.1 names another program: $shown"
done
man -l "$pages/nkpipe-render.1" | col -b | grep -q '\$ nkpipe render -o frame.png' || fail "nkpipe-render.1 lacks its examples"

completions=/usr/share/bash-completion/bash_completion
[ -f "$completions" ] || fail "bash-completion is not installed (scripts/setup installs it)"
[ -f "$prefix/share/bash-completion/completions/nkpipe" ] || fail "no completion in $prefix/share/bash-completion/completions"
mkdir -p "$work/files"
touch "$work/files/frame.png" "$work/files/script.py"
# What bash offers for the words typed so far (the last one being completed).
offered() {
  env -i HOME="$work" PATH="$prefix/bin:/usr/bin:/bin" XDG_DATA_DIRS="$prefix/share:/usr/share" bash --norc -c '
    source "$1"; shift
    cd "$1"; shift
    __load_completion nkpipe || { echo "bash-completion found no completion for nkpipe"; exit 1; }
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _nkpipe nkpipe "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completions" "$work/files" "$@"
}
check() {
  local expected=$1; shift
  local got
  got=$(offered "$@")
  [ "$got" = "$expected" ] || fail "completing '$*': '$got', not '$expected'"
}
check "render " nkpipe ren
check "has-scene help " nkpipe h
check "list " nkpipe --timeout 5 li
check "--count " nkpipe render --c
check "--json " nkpipe list --js
check "frame.png " nkpipe render -o fr
check "script.py " nkpipe python sc
check "render " nkpipe help re
check "--pid --pipe " nkpipe --pi
echo "man pages and completion installed in $prefix"
