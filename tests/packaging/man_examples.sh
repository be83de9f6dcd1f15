#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The commands of a manual page's EXAMPLES, as man shows them, must be
# shell that runs as the reader would type it: each command's first line
# joined with its continuations passes "bash -n", and a line indented
# under a command continues it only where the command is unfinished (a
# trailing backslash, a pipe, an open loop): otherwise the shell would run
# that line as a command of its own.
#   man_examples.sh PAGE...   (roff pages, compressed or not)
set -euo pipefail

failed=0
# unfinished TEXT: true when the shell would read on past TEXT's end.
unfinished() {
  [[ $1 == *\\ ]] && return 0
  local out
  out=$(bash -n -c "$1" 2>&1) && return 1
  [[ $out == *'unexpected end of file'* ]]
}
# check PAGE COMMAND: the whole command must pass bash -n.
check() {
  local out
  if unfinished "$2"; then
    printf '%s: the example ends unfinished:\n%s\n' "$1" "$2" >&2
    failed=1
  elif ! out=$(bash -n -c "$2" 2>&1); then
    printf '%s: the example does not parse (%s):\n%s\n' "$1" "$out" "$2" >&2
    failed=1
  fi
}

for page in "$@"; do
  name=$(basename "$page")
  # The section's text is indented least; the literal blocks further.
  section=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$page" 2>/dev/null |
            awk '/^[A-Z]/ { in_examples = ($0 == "EXAMPLES"); next } in_examples')
  [[ -n $section ]] || { echo "$name: no EXAMPLES section" >&2; failed=1; continue; }
  text_indent=$(awk 'NF { match($0, /^ */); if (!n || RLENGTH < n) n = RLENGTH } END { print n }' <<<"$section")
  commands=0
  command= base=
  while IFS= read -r line || [[ -n $line ]]; do
    indent=${line%%[! ]*}
    indent=${#indent}
    if [[ -z ${line// } ]] || ((indent <= text_indent)); then  # the end of a block
      [[ -n $command ]] && check "$name" "$command"
      command=
      continue
    fi
    line=${line:text_indent}
    indent=$((indent - text_indent))
    if [[ -z $command ]]; then
      command=$line base=$indent commands=$((commands + 1))
    elif unfinished "$command"; then
      command+=$'\n'$line
    elif ((indent > base)); then
      printf '%s: this line is indented as a continuation, but the command before it is complete:\n%s\n' \
        "$name" "$command"$'\n'"$line" >&2
      failed=1
      command+=$'\n'$line
    else
      check "$name" "$command"
      command=$line base=$indent commands=$((commands + 1))
    fi
  done <<<"$section"
  [[ -n $command ]] && check "$name" "$command"
  ((commands)) || { echo "$name: no example commands in EXAMPLES" >&2; failed=1; }
done
exit "$failed"
