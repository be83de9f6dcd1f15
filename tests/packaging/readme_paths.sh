#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every path of the repository that a Markdown file names, in `code` or as a
# link target, must exist.
#   readme_paths.sh REPOSITORY FILE...
# A name counts as a path when it holds a "/" and only the characters of
# file names; absolute and home paths, variables, URLs and the build
# directories' outputs are not the repository's.  Of a command in code,
# the program counts.
set -euo pipefail

repo=$1
shift
failed=0
for file in "$@"; do
  base=$(dirname "$file")
  # Code spans outside fenced blocks, and link targets.
  names=$(awk '/^```/ { fenced = !fenced; next } !fenced' "$file" |
          grep -oE '`[^`]+`|\]\([^)]+\)' |
          sed -E 's/^`(.*)`$/\1/; s/^\]\((.*)\)$/\1/')
  while IFS= read -r name; do
    name=${name%% *}  # a command's program
    [[ $name == */* && $name =~ ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*/?$ ]] || continue
    [[ $name == build*/* ]] && continue
    # A link is relative to the file that holds it, a code name to the top.
    if [[ -e $repo/$name || -e $base/$name ]]; then continue; fi
    echo "$file names '$name', which does not exist" >&2
    failed=1
  done <<<"$names"
done
exit "$failed"
