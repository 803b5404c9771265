#!/usr/bin/env bash
# Checks the agent as an administrator installs it: the install target of a
# build (DESTDIR, another prefix, scripts/uninstall), then the Debian package
# in dist/ (built by scripts/package): lintian, its contents, a throwaway root,
# hardening-check, and a real install, upgrade, removal and purge on this
# machine, which it leaves as it found it.
#   tests/package_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

. tests/package_checks.sh
skip() { echo "skipped: $*"; }
has_line() { grep -qxF -- "$2" <<<"$1"; }
unit_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }

work=$(mktemp -d)
installed_here=false
cleanup() {
  if $installed_here; then apt-get purge -y -q kestrelmoor-agent >/dev/null 2>&1; fi
  rm -rf "$work"
}
trap cleanup EXIT

config=/etc/kestrelmoor-agent.yaml
state=/var/lib/kestrelmoor-agent
placeholder_error="config: token: still the example placeholder; set the token given by the server"

echo "== install target"
dest="$work/dest"
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 || bad "cmake --install (see $work/install.log)"
unit="$dest/usr/local/lib/systemd/system/kestrelmoor-agent.service"
expect "the configuration is at DESTDIR$config" test -f "$dest$config"
expect "nothing lands at DESTDIR twice" test ! -e "$dest$dest"
expect "the configuration is mode 0640" test "$(stat -c %a "$dest$config")" = 640
expect "the unit starts the program of the prefix" test "$(unit_value "$unit" ExecStart)" = "/usr/local/bin/kestrelmoor-agent run"
expect "the program is there" test -x "$dest/usr/local/bin/kestrelmoor-agent"
expect "the man page is there" test -f "$dest/usr/local/share/man/man8/kestrelmoor-agent.8"
echo "token: edited-by-hand" >>"$dest$config"
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null 2>&1
expect "an install again keeps an edited configuration" grep -q edited-by-hand "$dest$config"
mkdir -p "$dest$state"
DESTDIR=$dest bash scripts/uninstall "$build" >/dev/null
expect "uninstall removes the program" test ! -e "$dest/usr/local/bin/kestrelmoor-agent"
expect "uninstall removes the unit" test ! -e "$unit"
expect "uninstall keeps the configuration and the state" test -f "$dest$config" -a -d "$dest$state"
DESTDIR=$dest bash scripts/uninstall --purge "$build" >/dev/null
expect "uninstall --purge removes them" test ! -e "$dest$config" -a ! -e "$dest$state"

echo "== package"
if [ ! -f "$deb" ]; then
  bad "$deb is missing (scripts/package builds it)"
  echo "package checks: $failures failed"
  exit 1
fi
echo "$(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

lintian --fail-on error,warning --info "$deb" 2>&1 | grep -v 'running with root privileges' >"$work/lintian.log"
lintian_status=${PIPESTATUS[0]}
cat "$work/lintian.log"
expect "lintian reports no error and no warning" test "$lintian_status" -eq 0

listing=$(dpkg -c "$deb" | awk '{print $6}')
for path in ./etc/kestrelmoor-agent.yaml ./lib/systemd/system/kestrelmoor-agent.service ./usr/bin/kestrelmoor-agent \
  ./usr/share/man/man8/kestrelmoor-agent.8.gz ./usr/share/doc/kestrelmoor-agent/README.md.gz \
  ./usr/share/doc/kestrelmoor-agent/changelog.gz ./usr/share/doc/kestrelmoor-agent/copyright \
  ./usr/share/doc/kestrelmoor-agent/examples/kestrelmoor-agent-nonroot.conf; do
  expect "dpkg -c lists $path" has_line "$listing" "$path"
done
expect "the configuration is a conffile" has_line "$(dpkg-deb -I "$deb" conffiles)" "$config"
expect "the configuration is root's, mode 0640" has_line "$(dpkg -c "$deb" | awk '$6 == "./etc/kestrelmoor-agent.yaml" {print $1, $2}')" "-rw-r----- root/root"

root="$work/root"
dpkg -x "$deb" "$root"
unit="$root/lib/systemd/system/kestrelmoor-agent.service"
program=$(unit_value "$unit" ExecStart)
program=${program% run}
expect "the unit starts $program, which the package holds" test -x "$root$program"
default_config=$("$root/usr/bin/kestrelmoor-agent" help 2>&1 | sed -n 's/^Config: \([^ ]*\) .*/\1/p')
expect "the program reads $default_config by default, which the package holds" test -f "$root$default_config"
expect "the example's state_dir is the unit's state directory" \
  test "$(sed -n 's/^state_dir: //p' "$root$config")" = "/var/lib/$(unit_value "$unit" StateDirectory)"
expect "the unit may write the state directory" test "$(unit_value "$unit" ReadWritePaths)" = "$state"
expect "the unit does not restart after a configuration error" test "$(unit_value "$unit" RestartPreventExitStatus)" = 1
zcat "$root/usr/share/man/man8/kestrelmoor-agent.8.gz" >"$work/kestrelmoor-agent.8"
expect "the man page renders without warnings (groff -ww)" \
  test -z "$(groff -ww -man -Tutf8 "$work/kestrelmoor-agent.8" 2>&1 >/dev/null)"
expect "the man page passes mandoc -T lint" mandoc -T lint "$work/kestrelmoor-agent.8"

# Debian 12's C library start files carry no CET property, so no program
# linked there shows control flow protection; the other checks must pass.
for binary in "$root/usr/bin/kestrelmoor-agent" "$build/kestrelmoor-agent"; do
  hardening-check --nocfprotection "$binary"
  expect "hardening-check passes on $binary" hardening-check --quiet --nocfprotection "$binary"
done

echo "== install, upgrade, remove and purge on this machine"
if [ "$(id -u)" -ne 0 ]; then
  skip "a real install needs root"
elif dpkg-query -W -f='${Status}' kestrelmoor-agent 2>/dev/null | grep -q 'ok installed\|config-files'; then
  skip "kestrelmoor-agent is already installed here and is left alone"
elif [ -e "$config" ] || [ -e "$state" ]; then
  skip "$config or $state exists from an install without the package and is left alone"
else
  installed_here=true
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "./$deb" >"$work/apt.log" 2>&1 || bad "apt install ./$deb (see below)"
  expect "the install says which file to edit" grep -q "not started: set the token (and url) in $config" "$work/apt.log"
  expect "the installed configuration is root's, mode 0640" test "$(stat -c '%a %U %G' "$config")" = "640 root root"
  expect "the state directory is mode 0700" test "$(stat -c %a "$state")" = 700
  expect "the service is enabled" test -L /etc/systemd/system/multi-user.target.wants/kestrelmoor-agent.service
  /usr/bin/kestrelmoor-agent check >"$work/check.out" 2>"$work/check.err"
  expect "check runs from /usr/bin with the installed configuration" test $? -eq 0 -a -s "$work/check.out"
  expect "check says the token is still the placeholder" grep -qxF "$placeholder_error (continuing with defaults; nothing is sent by \`check\` anyway)" "$work/check.err"
  timeout 10 /usr/bin/kestrelmoor-agent run >/dev/null 2>"$work/run.err"
  expect "the service refuses the placeholder with status 1" test $? -eq 1
  expect "... and says why in one line" test "$(cat "$work/run.err")" = "$placeholder_error"

  sed -i 's/^token: .*/token: issued-by-the-server/' "$config"
  /usr/bin/kestrelmoor-agent check >/dev/null 2>"$work/check.err"
  expect "the edited configuration is valid" test -z "$(grep '^config:' "$work/check.err")"
  echo kept >"$state/marker"

  dpkg-deb -R "$deb" "$work/next"
  sed -i "s/^Version: .*/Version: ${version}+1/" "$work/next/DEBIAN/control"
  dpkg-deb -b "$work/next" "$work/kestrelmoor-agent_${version}+1_amd64.deb" >/dev/null
  apt-get install -y -q "$work/kestrelmoor-agent_${version}+1_amd64.deb" >"$work/apt.log" 2>&1 || bad "upgrade"
  expect "an upgrade installs the new version" test "$(dpkg-query -W -f='${Version}' kestrelmoor-agent)" = "${version}+1"
  expect "an upgrade keeps the edited configuration" grep -q '^token: issued-by-the-server$' "$config"

  apt-get remove -y -q kestrelmoor-agent >"$work/apt.log" 2>&1 || bad "apt remove"
  expect "remove takes the program" test ! -e /usr/bin/kestrelmoor-agent
  expect "remove keeps the configuration" grep -q '^token: issued-by-the-server$' "$config"
  expect "remove keeps the state" test -f "$state/marker"
  apt-get purge -y -q kestrelmoor-agent >"$work/apt.log" 2>&1 || bad "apt purge"
  installed_here=false
  expect "purge removes the configuration" test ! -e "$config"
  expect "purge removes the state" test ! -e "$state"
  expect "purge removes the enablement" test ! -e /etc/systemd/system/multi-user.target.wants/kestrelmoor-agent.service
  expect "purge leaves no trace in dpkg" test -z "$(dpkg-query -W -f='${Status}' kestrelmoor-agent 2>/dev/null | grep -v not-installed)"
  if [ ! -d /run/systemd/system ]; then
    skip "systemd is not running here: the unit's start, stop and restart are checked by tests/package_systemd_test.sh"
  fi
fi

summary "package checks"
