#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Completes command lines with the bash completion files in DIR and checks
# the candidates.
#   completion_test.sh [--through-bash-completion] DIR
# --through-bash-completion: load the files as bash-completion does on first
# use (DIR must then be PREFIX/share/bash-completion/completions), instead of
# sourcing them.
set -euo pipefail

loader=0
if [[ ${1-} == --through-bash-completion ]]; then loader=1; shift; fi
dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir conf.d
touch ca.pem cb.txt pw

# program | words after the program (the last is the one being completed,
# "=" splits as bash splits it) | the candidates, sorted ("" for none)
cases=$(cat <<'TABLE'
tarvik-sms-send|--mess|--message --message-file
tarvik-sms-send|--pass|--password-stdin
tarvik-sms-send|--cacert c|ca.pem cb.txt conf.d
tarvik-sms-send|--ce|--cert
tarvik-sms-send|--key c|ca.pem cb.txt conf.d
tarvik-sms-send|--config = ca|ca.pem
tarvik-sms-send|--message-file |- ca.pem cb.txt conf.d pw
tarvik-sms-send|--user |
tarvik-sms-send|--gateway host --tr|--trace
tarvik-sms-send|--codepage GB|GB18030 GB2312 GBK
tarvik-sms-send|--batch |- ca.pem cb.txt conf.d pw
tarvik-sms-send|--batch list.csv --journal c|ca.pem cb.txt conf.d
tarvik-sms-send|--resend-|--resend-rejected --resend-uncertain
tarvik-sms-send|--parallel |
tarvik-sms|--max|--maximized
tarvik-sms|--config p|pw
tarvik-sms|--tel |
tarvik-gateway-demo|--password-file p|pw
tarvik-gateway-demo|--password-|--password-file --password-stdin
tarvik-gateway-demo|--tls-key p|pw
TABLE
)

run() {
  local program=$1 words=$2
  bash --norc --noprofile -c '
    set -u
    program=$1 words=$2 dir=$3 loader=$4
    if ((loader)); then
      export XDG_DATA_DIRS=${dir%/bash-completion/completions}
      source /usr/share/bash-completion/bash_completion
      _completion_loader "$program"
    else
      source "$dir/$program"
    fi
    registered=$(complete -p "$program") || { echo "no completion for $program"; exit 1; }
    function=$(sed -E "s/.* -F ([^ ]+) .*/\1/" <<<"$registered")
    read -r -a COMP_WORDS <<<"$program $words"
    [[ $words == *" " || -z $words ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$program $words" COMP_POINT=${#COMP_LINE}
    "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ *$//"
  ' bash "$program" "$words" "$dir" "$loader"
}

failed=0
while IFS='|' read -r program words expected; do
  [[ -f $dir/$program ]] || { echo "missing completion file $dir/$program" >&2; failed=1; continue; }
  got=$(run "$program" "$words" 2>&1) || true
  if [[ $got != "$expected" ]]; then
    echo "$program $words<TAB>: got '$got', want '$expected'" >&2
    failed=1
  fi
done <<<"$cases"
exit "$failed"
