#!/usr/bin/env bash
# Runs a test program against a real Secret Service: gnome-keyring, unlocked with a throw-away
# password, in a private D-Bus session and a temporary home that end with the run.
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
  exec dbus-run-session -- "$0" --inside "$@"
fi
shift
home=$(mktemp -d "${TMPDIR:-/tmp}/quillory-keyring.XXXXXX")
keyring=""
cleanup() {
  if [[ -n "$keyring" ]]; then kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
# Bounded wait until the daemon owns its bus name.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    break
  fi
  sleep 0.1
done
"$@"
