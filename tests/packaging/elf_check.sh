#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Reads the ELF headers of programs and fails on what a package must not ship.
#   elf_check.sh [--hardened] [--no-qt] [--no-openssl] PROGRAM...
# --hardened: position-independent (PIE), full RELRO with immediate binding
#             (BIND_NOW), and the stack protector in use.
# --no-qt:    no Qt library among the needed libraries.
# --no-openssl: neither libssl nor libcrypto among them (loaded when TLS is
#             first used).
set -euo pipefail

hardened=0 no_qt=0 no_openssl=0
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --hardened) hardened=1 ;;
    --no-qt) no_qt=1 ;;
    --no-openssl) no_openssl=1 ;;
    *) echo "elf_check: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ $# -gt 0 ]] || { echo "elf_check: no program given" >&2; exit 2; }

failed=0
fail() { echo "elf_check: $1: $2" >&2; failed=1; }
for program in "$@"; do
  [[ -f $program ]] || { fail "$program" "missing"; continue; }
  # Each output whole in a variable: "readelf | grep -q" would fail under
  # pipefail when grep stops reading early.
  header=$(readelf --file-header --wide "$program")
  dynamic=$(readelf --dynamic --wide "$program")
  segments=$(readelf --program-headers --wide "$program")
  symbols=$(readelf --dyn-syms --wide "$program")
  if ((hardened)); then
    grep -q 'Type:[[:space:]]*DYN' <<<"$header" && grep -q 'Flags:.*PIE' <<<"$dynamic" ||
      fail "$program" "not a position-independent executable (PIE)"
    grep -Eq 'BIND_NOW|Flags:.* NOW' <<<"$dynamic" ||
      fail "$program" "no BIND_NOW (link with -Wl,-z,now)"
    grep -q GNU_RELRO <<<"$segments" ||
      fail "$program" "no RELRO segment (link with -Wl,-z,relro)"
    grep -q '__stack_chk_fail' <<<"$symbols" ||
      fail "$program" "the stack protector is not in use (-fstack-protector-strong)"
  fi
  if ((no_qt)); then
    qt=$(grep -o 'Shared library: \[libQt[^]]*\]' <<<"$dynamic" || true)
    [[ -z $qt ]] || fail "$program" "links Qt: ${qt//$'\n'/ }"
  fi
  if ((no_openssl)); then
    ssl=$(grep -Eo 'Shared library: \[lib(ssl|crypto)[^]]*\]' <<<"$dynamic" || true)
    [[ -z $ssl ]] || fail "$program" "loads OpenSSL at start: ${ssl//$'\n'/ }"
  fi
done
exit "$failed"
