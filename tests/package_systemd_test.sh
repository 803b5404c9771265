#!/usr/bin/env bash
# Installs the Debian package in dist/ on a fresh Debian 12 system booted
# with systemd (a minimal root made by debootstrap, run by systemd-nspawn) and
# checks the service as the service manager runs it: not started while the
# configuration holds the placeholder, a configuration error that fails once
# without a restart loop, a start once edited, delivery to a loopback
# receiver, what status says of it running and stopped, SIGHUP ignored, the
# journal's priorities, a restart after an end the service manager did not
# ask for, a restart on upgrade with the edited configuration kept, a stop on
# removal, and a purge. Skipped, with the reason, where the machine cannot
# make or boot such a system.
#   tests/package_systemd_test.sh
set -uo pipefail
cd "$(dirname "$0")/.."

. tests/package_checks.sh
skip() { echo "skipped: $*"; exit 0; }

[ -f "$deb" ] || { echo "FAILED: $deb is missing (scripts/package builds it)"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "booting a system with systemd-nspawn needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"

# The fresh system is made once per machine and kept, since making it
# downloads about 40 MB.
cache=/var/cache/kestrelmoor-agent-tests
base="$cache/bookworm-systemd.tar"
work=$(mktemp -d /var/tmp/km-systemd.XXXXXX)
root="$work/root"
nspawn_pid=
receiver_pid=
cleanup() {
  [ -n "$nspawn_pid" ] && halt_system
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

in_chroot() { chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "${@:2}"; }

make_base() {
  local fresh="$work/fresh"
  debootstrap --variant=minbase bookworm "$fresh" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 || return 1
  cp /etc/apt/sources.list.d/*.sources "$fresh/etc/apt/sources.list.d/" 2>/dev/null
  : >"$fresh/etc/apt/sources.list"
  mount -t proc proc "$fresh/proc"
  local status=0
  in_chroot "$fresh" sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends systemd systemd-sysv dbus' \
    >>"$work/debootstrap.log" 2>&1 || status=$?
  umount "$fresh/proc" || umount -l "$fresh/proc" || return 1
  [ $status -eq 0 ] || return 1
  in_chroot "$fresh" apt-get clean
  mkdir -p "$cache"
  tar --numeric-owner -cpf "$base.part" -C "$fresh" . && mv "$base.part" "$base"
  rm -rf "$fresh"
}

# The init of the booted system: the child of systemd-nspawn.
init_pid() { cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 .; }
inside() {
  local pid
  pid=$(init_pid) || return 1
  nsenter -t "$pid" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
boot_system() {
  # Not registered with a machine manager: the host need not run systemd.
  setsid systemd-nspawn -D "$root" -M km-package-test -b --register=no --keep-unit --console=passive \
    </dev/null >"$work/boot.log" 2>&1 &
  nspawn_pid=$!
  for _ in $(seq 120); do
    case "$(inside systemctl is-system-running 2>/dev/null)" in
      running | degraded) return 0 ;;
    esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.5
  done
  return 1
}
halt_system() {
  kill -TERM "$nspawn_pid" 2>/dev/null
  for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
  kill -KILL "$nspawn_pid" 2>/dev/null
  nspawn_pid=
}
unit_property() { inside systemctl show kestrelmoor-agent.service -p "$1" --value; }
is_state() { test "$(unit_property ActiveState)" = "$1"; }
restarted_once() { test "$(unit_property NRestarts)" = 1 && is_state active; }
# status_is STATUS: what `kestrelmoor-agent status` exits with inside the system.
status_is() {
  inside kestrelmoor-agent status >"$work/status.out" 2>&1
  test $? -eq "$1"
}
# journal_has PRIORITY PATTERN: a line of the unit at that priority or above.
journal_has() { inside journalctl -u kestrelmoor-agent -p "$1" -o cat --no-pager | grep -q "$2"; }
wait_for() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

if [ ! -f "$base" ]; then
  make_base || skip "no fresh Debian 12 system could be made (no package archive?): $(tail -n 1 "$work/debootstrap.log")"
fi
mkdir "$root"
tar --numeric-owner -xpf "$base" -C "$root"
cp "$deb" "$root/root/agent.deb"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version}+1/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$root/root/agent-next.deb" >/dev/null
boot_system || skip "systemd-nspawn could not boot the system here: $(tail -n 3 "$work/boot.log" | tr '\n' ' ')"

# The system shares this machine's network: the receiver listens on loopback.
python3 tests/receiver.py --port-file "$work/port" --log "$work/requests" --script 200 >/dev/null 2>&1 &
receiver_pid=$!
wait_for test -s "$work/port" || bad "the receiver did not start"
port=$(cat "$work/port")

inside apt-get install -y -q /root/agent.deb >"$work/apt.log" 2>&1
expect "apt install of the package succeeds on a fresh system" test $? -eq 0
expect "... and says which file to edit" grep -q "not started: set the token (and url) in /etc/kestrelmoor-agent.yaml" "$work/apt.log"
expect "the service is enabled" test "$(inside systemctl is-enabled kestrelmoor-agent.service)" = enabled
expect "the service is not started" test "$(unit_property ActiveState)" = inactive

inside systemctl start kestrelmoor-agent.service
expect "started with the placeholder, the service fails" wait_for is_state failed
expect "... with the configuration-error status" test "$(unit_property ExecMainStatus)" = 1
sleep 12 # longer than RestartSec
expect "... and is not restarted" test "$(unit_property NRestarts)" = 0 -a "$(unit_property ActiveState)" = failed
expect "status says it has not run with the state directory (3)" status_is 3
expect "... in those words" grep -q '^kestrelmoor-agent has not run with the state directory /var/lib/kestrelmoor-agent' "$work/status.out"
expect "the journal shows the agent's one line" \
  inside sh -c 'journalctl -u kestrelmoor-agent --no-pager -o cat | grep -qxF "config: token: still the example placeholder; set the token given by the server"'

inside sed -i -e 's/^token: .*/token: issued-by-the-server/' -e "s|^url: .*|url: http://127.0.0.1:$port|" \
  -e 's/^sample_interval: .*/sample_interval: 5s/' -e 's/^heartbeat_interval: .*/heartbeat_interval: 30s/' \
  -e 's/^rollup_interval: .*/rollup_interval: 30s/' /etc/kestrelmoor-agent.yaml
inside systemctl reset-failed kestrelmoor-agent.service
inside systemctl start kestrelmoor-agent.service
expect "once edited, systemctl start runs it" wait_for is_state active
expect "it delivers to the receiver" wait_for test -s "$work/requests"
expect "status says it delivers (0)" wait_for status_is 0
expect "... naming the unit's main process" grep -q "is running (pid $(unit_property MainPID), " "$work/status.out"

inside systemctl kill -s HUP kestrelmoor-agent.service
expect "SIGHUP leaves it running" wait_for journal_has warning '^SIGHUP ignored: the configuration is read only at start'
expect "... and it is still running" is_state active
expect "journalctl -p warning leaves information out" \
  test -z "$(inside journalctl -u kestrelmoor-agent -p warning -o cat --no-pager | grep 'sampling every')"
expect "journalctl -p err shows the configuration error" journal_has err '^config: token: still the example placeholder'
inside sh -c "kill -TERM $(unit_property MainPID)"
expect "a SIGTERM the service manager did not send restarts it" wait_for restarted_once
inside systemctl stop kestrelmoor-agent.service
expect "status says a stopped service is not running (3)" status_is 3
expect "... in those words" grep -q '^kestrelmoor-agent is not running: pid [0-9]* is gone' "$work/status.out"
inside systemctl start kestrelmoor-agent.service
expect "it starts again" wait_for is_state active
first_pid=$(unit_property MainPID)

inside apt-get install -y -q /root/agent-next.deb >"$work/apt.log" 2>&1
expect "the upgrade succeeds" test $? -eq 0
expect "the upgrade restarts the running service" \
  test "$(unit_property ActiveState)" = active -a "$(unit_property MainPID)" != "$first_pid"
expect "the upgrade keeps the edited configuration" inside grep -q '^token: issued-by-the-server$' /etc/kestrelmoor-agent.yaml

inside apt-get remove -y -q kestrelmoor-agent >"$work/apt.log" 2>&1
expect "apt remove stops the service" test "$(unit_property ActiveState)" = inactive
expect "... after its stop line" inside sh -c 'journalctl -u kestrelmoor-agent --no-pager -o cat | grep -q "^stopping ("'
expect "... and keeps the configuration and the state" \
  inside test -f /etc/kestrelmoor-agent.yaml -a -f /var/lib/kestrelmoor-agent/inventory.json
inside apt-get purge -y -q kestrelmoor-agent >"$work/apt.log" 2>&1
expect "apt purge removes the configuration and the state" \
  inside test ! -e /etc/kestrelmoor-agent.yaml -a ! -e /var/lib/kestrelmoor-agent

summary "package under systemd"
