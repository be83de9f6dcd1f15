#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every option that a program's --help lists must be described in its manual
# page (in bold, as "*--option*" in the scdoc source) and offered by its bash
# completion (long options; the one-letter forms are aliases).
#   option_drift.sh PROGRAM MAN_SOURCE [COMPLETION]
set -euo pipefail

program=$1 man=$2 completion=${3-}
help=$("$program" --help)
mapfile -t options < <(grep -oE '(^|[][[:space:](|,])--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" |
                       sed -E 's/^[^-]+//' | sort -u)
((${#options[@]})) || { echo "no options found in '$program --help'" >&2; exit 1; }

failed=0
for option in "${options[@]}"; do
  if ! grep -qF -- "*$option*" "$man"; then
    echo "$(basename "$man"): '$option' is in --help but not described (as *$option*)" >&2
    failed=1
  fi
  if [[ -n $completion && $option == --* ]] &&
     ! grep -qE -- "(^|[[:space:]'\"|])$option([[:space:]'\"|)]|\$)" "$completion"; then
    echo "$(basename "$completion"): '$option' is in --help but not completed" >&2
    failed=1
  fi
done
exit "$failed"
