#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file of the tree names its licence in an SPDX line among its
# first three lines: Apache-2.0, but FSFAP for the AppStream metainfo,
# whose metadata_license that is.
#   spdx_lines.sh TREE
# Source files: C++, shell, Python and CMake files, the manual pages'
# sources, the completion files, the desktop entry and metainfo, the
# Debian rules and tests, and any other file that starts with "#!".  Build
# directories, the Git folder, the fuzzers' corpora and what a package
# build leaves in debian/ are not the tree's.
set -euo pipefail

cd "$1"
failed=0
while IFS= read -r -d '' file; do
  file=${file#./}
  case $file in
    *.cpp|*.h|*.sh|*.bash|*.py|*.cmake|CMakeLists.txt|*/CMakeLists.txt|*.scd|*.desktop) ;;
    *.metainfo.xml|packaging/completion/*|debian/rules|debian/tests/*) ;;
    *) [[ $(head -c 2 "$file") == '#!' ]] || continue ;;
  esac
  licence=Apache-2.0
  [[ $file == *.metainfo.xml ]] && licence=FSFAP
  if ! head -n 3 "$file" | grep -qE "SPDX-License-Identifier: $licence( |-->|\$)"; then
    echo "$file: no 'SPDX-License-Identifier: $licence' in its first three lines" >&2
    failed=1
  fi
done < <(find . \( -path './build*' -o -path './obj-*' -o -path ./.git -o -path ./fuzz/corpus \
                   -o \( -path './debian/*' -type d ! -path ./debian/tests ! -path ./debian/source \) \) -prune \
                -o -type f -print0)
exit "$failed"
