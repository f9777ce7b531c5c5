#!/usr/bin/env bash
# Makes nkpipe's man pages and its bash completion from the built tool itself, so they
# say what the build does: nkpipe.1 from its help and nkpipe-COMMAND.1 from each
# command's, through help2man, and the completion from `nkpipe completion bash`.
# usage: nkToolPages.sh NKPIPE OUTPUT_DIR
set -euo pipefail
tool=$1 out=$2

rm -rf "$out"
mkdir -p "$out/man1" "$out/programs"

# A program named as its page is (help2man names a page after the program and its
# version line) that prints the page's help with GNU's headings, which help2man reads: "Usage:", and "Examples:"
# with "$ " before each example.
program() {
  local name=$1 help=$2
  cat > "$out/programs/$name" << EOF
#!/usr/bin/env bash
if [ "\$1" = --version ]; then "$tool" --version | sed 's/^nkpipe /$name /'; exit; fi
"$tool" $help | sed -e 's/^usage:/Usage:/' -e '/^examples:\$/,/^\$/{s/^examples:\$/Examples:/;s/^  /  \$ /}'
EOF
  chmod +x "$out/programs/$name"
}

# The commands as the general help lists them: the name where a line starts at its third
# column, the summary from the 29th, on the same line or the next.
commands=$("$tool" help | awk '
  /^commands:$/ { inside = 1; next }
  inside && /^$/ { exit }
  inside && substr($0, 3, 1) != " " { if (name != "") print name "\t" summary; name = $1; summary = substr($0, 29); next }
  inside { summary = substr($0, 29) }
  END { if (name != "") print name "\t" summary }')
[ -n "$commands" ] || { echo "nkToolPages.sh: $tool help lists no commands" >&2; exit 1; }

seeAlso=$out/see-also
{
  echo "[SEE ALSO]"
  while IFS=$'\t' read -r name summary; do printf '.BR nkpipe\\-%s (1)\n' "$name"; done <<< "$commands"
} > "$seeAlso"
program nkpipe "--help"
help2man --no-info --name "drives a host over its message pipe" --include "$seeAlso" \
  --output "$out/man1/nkpipe.1" "$out/programs/nkpipe"
printf '[SEE ALSO]\n.BR nkpipe (1)\n' > "$seeAlso"
while IFS=$'\t' read -r name summary; do
  program "nkpipe-$name" "help $name"
  help2man --no-info --name "$summary" --include "$seeAlso" --output "$out/man1/nkpipe-$name.1" \
    "$out/programs/nkpipe-$name"
done <<< "$commands"

"$tool" completion bash > "$out/nkpipe.bash"
