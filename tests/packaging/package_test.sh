#!/usr/bin/env bash
# Checks the Debian package built from the release preset (by
# release_build.sh, the fixture before this test), installs it into a
# throw-away root (never into this system) and checks that the service finds
# everything where its unit expects it.
#
# The package may be for another architecture than this system's (the arm64
# package of the cross build): it is checked and installed the same way.
#
# package_test.sh <source dir> <work dir> <release dir> <expected version> [architecture]
set -euo pipefail

src=$(realpath "$1")
work=$(realpath -m "$2")
release=$(realpath -m "$3")
want_version=$4
native_arch=$(dpkg --print-architecture)
want_arch=${5:-$native_arch}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# dpkg installs (even into another root) only as root.
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root" >&2
  exit 77
fi

# Runs a command in a mount namespace of its own with an empty /run/systemd,
# so nothing it does there reaches this system's.
on_private_run() {
  unshare -m sh -c 'mount -t tmpfs tarvok-test /run/systemd && exec "$@"' sh "$@"
}

# --- the package of the release tree ---------------------------------------------
mkdir -p "$work"
debs=("$release/out"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $release/out, got: ${debs[*]}"
deb=${debs[0]}

# --- control data --------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tarvok-agent ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$want_version" ]] || fail "Version: $(field Version), want $want_version"
[[ $(field Architecture) == "$want_arch" ]] || fail "Architecture: $(field Architecture), want $want_arch"
depends=$(field Depends)
for lib in libc6 libcurl libssl libcctz libfmt; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ -n $(field Maintainer) && -n $(field Description) ]] || fail "Maintainer or Description empty"
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/default/tarvok-agent ]] ||
  fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"

# --- contents: owners, modes, documentation -------------------------------------
# The settings file may hold a token: root's alone, in the archive already.
listing=$(dpkg-deb -c "$deb")
grep -Eq '^-rw------- root/root .* \./etc/default/tarvok-agent$' <<<"$listing" ||
  fail "settings file not 0600 root:root in the package: $(grep etc/default <<<"$listing")"
if grep -v ' root/root ' <<<"$listing"; then fail "files not owned by root in the package"; fi
doc=$work/doc
rm -rf "$doc" && mkdir -p "$doc" && dpkg-deb -x "$deb" "$doc"
docdir=$doc/usr/share/doc/tarvok-agent
for f in copyright changelog.gz README.md; do
  [[ -f $docdir/$f ]] || fail "/usr/share/doc/tarvok-agent/$f missing"
done
cmp -s "$docdir/README.md" "$src/README.md" || fail "shipped README.md differs from the source's"

# --- the executable: built for the package's architecture, and each library it
# needs belongs to a package of that architecture which Depends names (so
# dpkg-shlibdeps read that architecture's libraries, not this system's).
exe=$doc/usr/bin/tarvok-agent
case $want_arch in
  amd64) machine=x86-64 ;;
  arm64) machine="ARM aarch64" ;;
  *) fail "no machine name known for architecture $want_arch" ;;
esac
exe_type=$(file -b "$exe")
[[ $exe_type == "ELF 64-bit "*", $machine, "* ]] || fail "executable is not for $want_arch: $exe_type"
triplet=$(dpkg-architecture -a "$want_arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[[ -n $needed ]] || fail "the executable names no library"
depends_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for lib in $needed; do
  owner=
  for dir in "/lib/$triplet" "/usr/lib/$triplet"; do
    owner=$(dpkg -S "$dir/$lib" 2>/dev/null | head -n1 | cut -d: -f1,2) && break
  done
  [[ -n $owner ]] || fail "$lib: no $want_arch package holds it in /lib/$triplet or /usr/lib/$triplet"
  [[ ${owner#*:} == "$want_arch" ]] || fail "$lib comes from $owner, not a $want_arch package"
  grep -qxF "${owner%%:*}" <<<"$depends_names" || fail "Depends lacks ${owner%%:*} ($lib): $depends"
done
[[ $(head -n1 "$docdir/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright is not in the machine-readable format: $(head -n1 "$docdir/copyright")"
# gzip -9n: maximum compression, neither the file's name nor its time stored.
gz_type=$(file -b "$docdir/changelog.gz")
[[ $gz_type == *"max compression"* && $gz_type != *"was "* && $gz_type != *"last modified"* ]] ||
  fail "changelog.gz not made with gzip -9n: $gz_type"
# The newest entry is this version's, in the format dpkg reads.
gunzip -c "$docdir/changelog.gz" >"$work/changelog"
[[ $(dpkg-parsechangelog -l "$work/changelog" -S Version) == "$want_version" ]] ||
  fail "changelog's newest entry is $(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1), want $want_version"

# --- install into a throw-away root ---------------------------------------------
# The maintainer scripts run outside a chroot with DPKG_ROOT pointing at the
# root, as in an image build; the system's own package database must not move.
root=$work/root
rm -rf "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
if [[ $want_arch != "$native_arch" ]]; then dpkg --root="$root" --add-architecture "$want_arch"; fi
real_db_before=$(md5sum /var/lib/dpkg/status)
# The maintainer scripts' messages land in $work/dpkg.out.
dpkg_root() {
  dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless \
    --force-depends "$@" </dev/null >"$work/dpkg.out" 2>"$work/dpkg.err" ||
    { cat "$work/dpkg.err" >&2; fail "dpkg $*"; }
}
hint="tarvok-agent: CONTROL_PLANE_URL is not set in /etc/default/tarvok-agent; set it and run: systemctl restart tarvok-agent"

dpkg_root -i "$deb"
grep -qxF "$hint" "$work/dpkg.out" || fail "installation without CONTROL_PLANE_URL gave no hint: $(cat "$work/dpkg.out")"

unit_rel=$(dpkg --root="$root" -L tarvok-agent | grep '/systemd/system/tarvok-agent\.service$') ||
  fail "no tarvok-agent.service in the package"
unit=$root$unit_rel
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == /* && $exec_start != *" "* ]] || fail "ExecStart not one absolute path: $exec_start"
dpkg --root="$root" -L tarvok-agent | grep -qx "$exec_start" || fail "ExecStart $exec_start not shipped"
[[ -x $root$exec_start && $(head -c4 "$root$exec_start" | od -An -c | tr -d ' ') == 177ELF ]] ||
  fail "$exec_start is not an executable ELF file"

env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[[ -f $root$env_file ]] || fail "EnvironmentFile $env_file not installed"
[[ $(stat -c '%a %U:%G' "$root$env_file") == "600 root:root" ]] ||
  fail "$env_file installed as $(stat -c '%a %U:%G' "$root$env_file")"
# Documentation= names files the package ships.
docs=$(sed -n 's/^Documentation=//p' "$unit")
[[ -n $docs ]] || fail "the unit has no Documentation="
for d in $docs; do
  [[ $d == file:///* && -f $root${d#file://} ]] || fail "Documentation=$d is not a shipped file"
done
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' tarvok-agent | grep -q " $env_file " ||
  fail "$env_file not recorded as a conffile"
# Every variable of the README's settings table is offered, commented out.
settings=$(sed -n '/^## Settings/,/^## /s/^| `\([A-Z_]*\)`.*/\1/p' "$src/README.md")
[[ -n $settings ]] || fail "no settings found in README.md"
for name in $settings; do
  grep -q "^#$name=" "$root$env_file" || fail "$env_file does not offer $name"
done
if grep -q '^[^#[:space:]]' "$root$env_file"; then fail "$env_file sets something by default"; fi

link=$root/etc/systemd/system/multi-user.target.wants/tarvok-agent.service
[[ $(readlink "$link") == "$unit_rel" ]] || fail "service not enabled in the root"

# systemd accepts the unit, with no warning; ExecStart points into the root
# as the check needs the program to exist.
verify_dir=$work/verify
rm -rf "$verify_dir" && mkdir -p "$verify_dir"
sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$verify_dir/tarvok-agent.service"
verify_out=$(on_private_run systemd-analyze verify --man=no "$verify_dir/tarvok-agent.service" 2>&1) ||
  fail "systemd-analyze verify: $verify_out"
[[ -z $verify_out ]] || fail "systemd-analyze verify warns: $verify_out"

# --- upgrade, removal, purge ----------------------------------------------------
# An edited file that others may read (as an older package left it): the
# upgrade keeps the edit and takes the others' access away, saying so.
echo "CONTROL_PLANE_URL=https://cp.test/api" >>"$root$env_file"
chmod 644 "$root$env_file"
dpkg_root -i "$deb"
grep -q '^CONTROL_PLANE_URL=https://cp.test/api$' "$root$env_file" || fail "upgrade lost the settings"
[[ $(stat -c %a "$root$env_file") == 600 ]] || fail "upgrade left $env_file $(stat -c %a "$root$env_file")"
grep -q "was mode 644; now 600" "$work/dpkg.out" || fail "no note of the tightened mode: $(cat "$work/dpkg.out")"
if grep -qF "$hint" "$work/dpkg.out"; then fail "hint shown with CONTROL_PLANE_URL set"; fi

dpkg_root -r tarvok-agent
[[ ! -e $root$exec_start && ! -e $unit ]] || fail "removal left the program or the unit"
[[ -f $root$env_file && -L $link ]] || fail "removal dropped the settings or the enabling link"

dpkg_root -P tarvok-agent
[[ ! -e $root$env_file && ! -L $link ]] || fail "purge left the settings or the enabling link"

# --- on a running systemd ------------------------------------------------------
# The scripts' own branch for a live system, run by themselves in a private
# namespace where /run/systemd/system exists, with stand-ins for systemctl
# and deb-systemd-invoke that record their calls.
ctrl=$work/control
stubs=$work/stubs
rm -rf "$ctrl" "$stubs" && mkdir -p "$stubs"
dpkg-deb -e "$deb" "$ctrl"
printf '#!/bin/sh\necho "systemctl $*" >>"$CALLS"\ncase "$*" in *is-enabled*) [ "$ENABLED" = yes ] ;; esac\n' \
  >"$stubs/systemctl"
printf '#!/bin/sh\necho "invoke $*" >>"$CALLS"\n' >"$stubs/deb-systemd-invoke"
chmod 755 "$stubs"/*
u=tarvok-agent.service
# script | arguments | unit enabled | calls expected (";"-separated)
cases=(
  "postinst|configure|yes|systemctl daemon-reload;systemctl enable $u;systemctl --quiet is-enabled $u;invoke restart $u"
  "postinst|configure 1.1.0|yes|systemctl daemon-reload;systemctl --quiet is-enabled $u;invoke restart $u"
  "postinst|configure 1.1.0|no|systemctl daemon-reload;systemctl --quiet is-enabled $u"
  "prerm|remove|yes|invoke stop $u"
  "prerm|upgrade 1.2.0|yes|"
  "postrm|remove|yes|systemctl daemon-reload"
)
for c in "${cases[@]}"; do
  IFS='|' read -r script args enabled want <<<"$c"
  calls=$work/calls
  : >"$calls"
  # shellcheck disable=SC2086 # the arguments are split on purpose
  # An empty /etc/default there too: the postinst reads and tightens the
  # settings file of the root it configures, here this system's.
  on_private_run sh -c 'mkdir /run/systemd/system && mount -t tmpfs tarvok-test /etc/default &&
    exec "$@"' sh \
    env -u DPKG_ROOT PATH="$stubs:$PATH" CALLS="$calls" ENABLED="$enabled" \
    "$ctrl/$script" $args >/dev/null || fail "$script $args exited with $?"
  got=$(paste -sd';' "$calls")
  [[ $got == "$want" ]] || fail "$script $args (enabled: $enabled): calls '$got', want '$want'"
done

# --- the postinst's hint and the settings file's mode ---------------------------
# An upgrade's configure in a root of its own (no systemctl call is made
# there). The hint counts only an uncommented, non-empty CONTROL_PLANE_URL,
# the last one winning as in systemd, or one set in a drop-in; group or
# others lose their access, with a note. "-" as content: no settings file.
# content (printf %b) | mode | drop-in | hint expected | mode afterwards
cases=(
  "-|||yes|"
  "#CONTROL_PLANE_URL=https://cp.test/api\\n|600||yes|600"
  "CONTROL_PLANE_URL=\\n|600||yes|600"
  "CONTROL_PLANE_URL=\"\"\\n|600||yes|600"
  "CONTROL_PLANE_URL=https://cp.test/api\\nCONTROL_PLANE_URL=\\n|600||yes|600"
  "CONTROL_PLANE_URL=https://cp.test/api\\n|600||no|600"
  "  CONTROL_PLANE_URL=\"https://cp.test/api\"\\n|644||no|600"
  "#CONTROL_PLANE_URL=\\n|640|Environment=\"CONTROL_PLANE_URL=https://cp.test/api\"|no|600"
  "#CONTROL_PLANE_URL=\\n|604||yes|600"
)
croot=$work/croot
for c in "${cases[@]}"; do
  IFS='|' read -r content mode dropin want_hint want_mode <<<"$c"
  rm -rf "$croot" && mkdir -p "$croot/etc/default"
  f=$croot/etc/default/tarvok-agent
  if [[ $content != - ]]; then
    printf '%b' "$content" >"$f"
    chmod "$mode" "$f"
  fi
  if [[ -n $dropin ]]; then
    mkdir -p "$croot/etc/systemd/system/tarvok-agent.service.d"
    printf '[Service]\n%s\n' "$dropin" >"$croot/etc/systemd/system/tarvok-agent.service.d/url.conf"
  fi
  out=$(DPKG_ROOT=$croot PATH="$stubs:$PATH" CALLS=/dev/null "$ctrl/postinst" configure 1.1.0) ||
    fail "postinst with '$content' exited with $?"
  got_hint=no
  grep -qxF "$hint" <<<"$out" && got_hint=yes
  [[ $got_hint == "$want_hint" ]] || fail "settings '$content' (drop-in '$dropin'): hint $got_hint, want $want_hint: $out"
  if [[ -n $want_mode ]]; then
    got_mode=$(stat -c %a "$f")
    [[ $got_mode == "$want_mode" ]] || fail "settings mode $mode became $got_mode, want $want_mode"
    noted=no want_note=no
    grep -q "was mode $mode; now $want_mode" <<<"$out" && noted=yes
    [[ $mode != "$want_mode" ]] && want_note=yes
    [[ $noted == "$want_note" ]] || fail "mode $mode -> $got_mode: note $noted, want $want_note: $out"
  fi
done

[[ $(md5sum /var/lib/dpkg/status) == "$real_db_before" ]] || fail "the system's package database changed"
echo "package test passed: $(basename "$deb")"
