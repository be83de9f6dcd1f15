#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Debian packages as a Debian packager would: lintian on the
# source and binary packages, the files each binary package must hold,
# hardened programs without stray libraries, the desktop entry and
# metainfo, manual pages, bash completion, the smoke test of debian/tests
# on the packages' programs, and an upgrade from the older single
# tarvik-sms package, an install and a purge in a throwaway root.
#   scripts/check-packages.sh FILE...   (scripts/package.sh runs it)
# FILE: a .changes (its .deb files are checked), a .dsc or a .deb.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

[[ $# -gt 0 ]] || { echo "check-packages: no .changes, .dsc or .deb given" >&2; exit 2; }
debs=()
for file in "$@"; do
  case $file in
    *.changes)
      # The Files field: one "md5 size section priority name" line a file.
      dir=$(dirname "$file")
      mapfile -t -O "${#debs[@]}" debs < <(sed -n '/^Files:/,/^[^ ]/s/^ .* \([^ ]*\.deb\)$/\1/p' "$file" |
                                           sed "s|^|$dir/|") ;;
    *.deb) debs+=("$file") ;;
    *.dsc) ;;
    *) echo "check-packages: $file is no .changes, .dsc or .deb" >&2; exit 2 ;;
  esac
done
declare -A deb=()
for file in "${debs[@]}"; do
  deb[$(dpkg-deb --field "$file" Package)]=$(realpath "$file")
done
for package in tarvik-sms tarvik-sms-send tarvik-gateway-demo; do
  [[ -n ${deb[$package]-} ]] || { echo "check-packages: $package.deb is missing" >&2; exit 1; }
done
version=$(dpkg-deb --field "${deb[tarvik-sms]}" Version)
# The release that split the single package into three.
split=0.2.0

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-packages: FAIL: $*" >&2; failed=1; }
step() { echo "== $*"; }

step "lintian"
# -I shows the informational tags too, among them some hardening-* ones.
if ! lintian -I --fail-on error,warning "$@" >"$work/lintian" 2>&1; then
  fail "lintian"
fi
grep -v '^running with root privileges' "$work/lintian" | sed "s/^/  /" || true
if grep -q 'hardening-' "$work/lintian"; then fail "lintian finds programs not hardened"; fi
echo "  $(grep -cE '^[EWI]:' "$work/lintian" || true) tags on $*"

step "files of each package"
expect() {
  local package=$1
  shift
  local listed
  listed=$(dpkg-deb --contents "${deb[$package]}" | awk '{print $NF}' | sed 's|^\./|/|')
  for path in "$@"; do
    grep -qxF "$path" <<<"$listed" || fail "$package lacks $path"
  done
}
for package in tarvik-sms tarvik-sms-send tarvik-gateway-demo; do
  expect "$package" /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz \
         /usr/share/doc/$package/README.md.gz
done
expect tarvik-sms /usr/bin/tarvik-sms /usr/share/man/man1/tarvik-sms.1.gz \
       /usr/share/bash-completion/completions/tarvik-sms \
       /usr/share/applications/invalid.example.tarvik_sms.desktop \
       /usr/share/metainfo/invalid.example.tarvik_sms.metainfo.xml \
       /usr/share/icons/hicolor/scalable/apps/tarvik-sms.svg \
       /usr/share/icons/hicolor/48x48/apps/tarvik-sms.png
expect tarvik-sms-send /usr/bin/tarvik-sms-send /usr/share/man/man1/tarvik-sms-send.1.gz \
       /usr/share/bash-completion/completions/tarvik-sms-send
expect tarvik-gateway-demo /usr/bin/tarvik-gateway-demo /usr/share/man/man1/tarvik-gateway-demo.1.gz \
       /usr/share/bash-completion/completions/tarvik-gateway-demo

step "relations"
depends() { dpkg-deb --field "${deb[$1]}" Depends; }
grep -q libqt <<<"$(depends tarvik-sms-send) $(depends tarvik-gateway-demo)" &&
  fail "the sender or the demo gateway depends on Qt"
grep -q httplib <<<"$(depends tarvik-sms) $(depends tarvik-sms-send)" &&
  fail "the window or the sender depends on cpp-httplib"
grep -q fonts-noto-cjk <<<"$(dpkg-deb --field "${deb[tarvik-sms]}" Recommends)" ||
  fail "tarvik-sms does not recommend fonts-noto-cjk"
grep -q qt6-wayland <<<"$(dpkg-deb --field "${deb[tarvik-sms]}" Recommends)" ||
  fail "tarvik-sms does not recommend qt6-wayland"
for package in tarvik-sms-send tarvik-gateway-demo; do
  for field in Breaks Replaces; do
    [[ $(dpkg-deb --field "${deb[$package]}" $field) == "tarvik-sms (<< $split)" ]] ||
      fail "$package: $field is not 'tarvik-sms (<< $split)'"
  done
done
echo "  tarvik-sms:          $(depends tarvik-sms)"
echo "  tarvik-sms-send:     $(depends tarvik-sms-send)"
echo "  tarvik-gateway-demo: $(depends tarvik-gateway-demo)"

step "contents: ELF headers, desktop entry, metainfo, manual pages, completion"
tree=$work/tree
for package in "${!deb[@]}"; do dpkg-deb --extract "${deb[$package]}" "$tree"; done
"$here/tests/packaging/elf_check.sh" --hardened "$tree"/usr/bin/* || fail "programs not hardened"
"$here/tests/packaging/elf_check.sh" --no-qt "$tree/usr/bin/tarvik-sms-send" \
  "$tree/usr/bin/tarvik-gateway-demo" || fail "Qt linked"
desktop-file-validate "$tree"/usr/share/applications/*.desktop 2>&1 | grep -E '(warning|error):' &&
  fail "desktop entry"
appstreamcli validate-tree --no-net --no-color "$tree" >"$work/appstream" 2>&1 ||
  { cat "$work/appstream"; fail "appstreamcli validate-tree"; }
grep -E '^[EW]:' "$work/appstream" && fail "appstreamcli warnings"
for page in "$tree"/usr/share/man/man1/*.1.gz; do
  name=$(basename "$page" .1.gz)
  [[ $(MANPATH=$tree/usr/share/man man -w "$name") == "$page" ]] || fail "man does not find $name"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPATH=$tree/usr/share/man man --warnings "$name" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man $name: $warnings"
done
"$here/tests/packaging/completion_test.sh" --through-bash-completion \
  "$tree/usr/share/bash-completion/completions" || fail "bash completion"
for program in tarvik-sms-send tarvik-gateway-demo; do
  "$here/tests/packaging/option_drift.sh" "$tree/usr/bin/$program" \
    "$here/packaging/man/$program.1.scd" "$tree/usr/share/bash-completion/completions/$program" ||
    fail "$program: manual page or completion lacks an option"
done

step "debian/tests on the packages' programs"
PATH=$tree/usr/bin:$PATH "$here/debian/tests/send-through-demo-gateway" >"$work/smoke" 2>&1 ||
  fail "debian/tests/send-through-demo-gateway"
sed 's/^/  /' "$work/smoke"

step "upgrade from the single package, install and purge in a throwaway root"
# The root holds only our packages; their libraries are the host's, so
# dependencies are not checked there, only files and relations.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
in_root() { dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless "$@"; }
# The older package: the three programs in one.
old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/share/applications"
for program in tarvik-sms tarvik-sms-send tarvik-gateway-demo; do
  printf '#!/bin/sh\n' >"$old/usr/bin/$program"
  chmod 755 "$old/usr/bin/$program"
done
touch "$old/usr/share/applications/tarvik-sms.desktop"
cat >"$old/DEBIAN/control" <<EOF
Package: tarvik-sms
Version: 0.1.0
Architecture: $(dpkg --print-architecture)
Maintainer: tarvik-sms developers <tarvik-sms@example.invalid>
Description: the older single package
EOF
dpkg-deb --root-owner-group --build "$old" "$work/old.deb" >/dev/null
in_root --install "$work/old.deb" >"$work/dpkg" 2>&1 || { cat "$work/dpkg"; fail "installing the older package"; }
# As apt does it: the older package is deconfigured while the new ones
# take over its files.
if in_root --auto-deconfigure --install "${deb[tarvik-sms-send]}" "${deb[tarvik-gateway-demo]}" "${deb[tarvik-sms]}" \
     >"$work/dpkg" 2>&1; then
  for package in tarvik-sms tarvik-sms-send tarvik-gateway-demo; do
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "$package")
    [[ $status == "install ok installed $version" ]] || fail "$package after the upgrade: $status"
  done
  for program in tarvik-sms tarvik-sms-send tarvik-gateway-demo; do
    owner=$(dpkg-query --admindir="$root/var/lib/dpkg" -S "/usr/bin/$program" | cut -d: -f1)
    [[ $owner == "$program" ]] || fail "/usr/bin/$program belongs to $owner"
    [[ -s $root/usr/bin/$program ]] && ! grep -q '^#!/bin/sh' "$root/usr/bin/$program" ||
      fail "/usr/bin/$program is still the older package's"
  done
  [[ -e $root/usr/share/applications/tarvik-sms.desktop ]] &&
    fail "the older desktop entry was left behind"
else
  cat "$work/dpkg"
  fail "upgrading from the single package"
fi
in_root --purge tarvik-sms tarvik-sms-send tarvik-gateway-demo >"$work/dpkg" 2>&1 ||
  { cat "$work/dpkg"; fail "purging"; }
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o ! -type d -print)
[[ -z $left ]] || fail "left behind after the purge: $left"

if ((failed)); then
  echo "check-packages: the packages have faults (above)" >&2
  exit 1
fi
echo "check-packages: all checks passed for ${!deb[*]}"
