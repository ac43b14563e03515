#!/usr/bin/env bash
# The release archive of the built executable: make-package builds and validates it, and
# install-release lays it out for a user in a temporary HOME; a second install of a newer version
# switches `current` and keeps the earlier one. The archive carries the stripped executable (under
# 10 MB in all) and its debug information lies beside it, named by the executable's debug link. Usage: release_package_test.sh QUILLORY_BINARY
set -euo pipefail
BIN="$1"
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
ID=app.quillory.desktop.library
fail() { echo "FAIL: $*" >&2; exit 1; }

# make-package reads the executable from BUILD_DIR/src/main/quillory.
mkdir -p "$WORK/build/src/main"
ln -s "$BIN" "$WORK/build/src/main/quillory"
cd "$REPO"
A1="$(QUILLORY_PACKAGE_VERSION=7.0.0 scripts/make-package "$WORK/build" "$WORK/out" | tail -1)"
A2="$(QUILLORY_PACKAGE_VERSION=7.0.1 scripts/make-package "$WORK/build" "$WORK/out" | tail -1)"
[[ -f "$A1" && -f "$A2" ]] || fail "no archives"
LIST="$(tar -tzf "$A1")"
for f in bin/quillory VERSION share/applications/$ID.desktop share/metainfo/$ID.metainfo.xml \
         share/icons/hicolor/48x48/apps/$ID.png share/icons/hicolor/256x256/apps/$ID.png \
         share/icons/hicolor/scalable/apps/$ID.svg; do
  grep -qx "quillory-7.0.0/$f" <<<"$LIST" || fail "archive lacks $f"
done
# Relocatable: every member lies inside the one folder.
if grep -v '^quillory-7.0.0/' <<<"$LIST" | grep -q .; then fail "members outside the release folder"; fi

SIZE="$(stat -c %s "$A1")"
(( SIZE < 10000000 )) || fail "the archive is $SIZE bytes (10 MB at most)"
mkdir -p "$WORK/unpacked"
tar -xzf "$A1" -C "$WORK/unpacked"
SHIPPED="$WORK/unpacked/quillory-7.0.0/bin/quillory"
SECTIONS="$(readelf -S -W "$SHIPPED")"
if grep -Eq '\.debug_|\.symtab' <<<"$SECTIONS"; then fail "the shipped executable keeps debug information or symbols"; fi
DEBUG="${A1%.tar.gz}.debug"
[[ -f "$DEBUG" ]] || fail "no debug information beside the archive"
grep -q '\.debug_info' <<<"$(readelf -S -W "$DEBUG")" || fail "the debug file lacks .debug_info"
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/.*Build ID: *//p'; }
[[ -n "$(build_id "$SHIPPED")" && "$(build_id "$SHIPPED")" == "$(build_id "$DEBUG")" ]] \
  || fail "the debug file belongs to another build"
# The debug link: the file's name, padding to four bytes, then the CRC-32 of the debug file.
objcopy --dump-section .gnu_debuglink="$WORK/debuglink" "$SHIPPED" "$WORK/shipped.copy" \
  || fail "no debug link in the shipped executable"
python3 - "$WORK/debuglink" "$DEBUG" <<'PY' || fail "the debug link does not name the debug file"
import os, struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
crc = struct.unpack("<I", link[-4:])[0]
data = open(sys.argv[2], "rb").read()
sys.exit(0 if name == os.path.basename(sys.argv[2]) and crc == zlib.crc32(data) else 1)
PY

export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share"
mkdir -p "$HOME"
scripts/install-release "$A1" >/dev/null
ROOT="$HOME/.local/lib/quillory"
[[ "$(readlink "$ROOT/current")" == "versions/7.0.0" ]] || fail "current after the first install: $(readlink "$ROOT/current")"
[[ -x "$HOME/.local/bin/quillory" ]] || fail "no launcher"
[[ "$(readlink -f "$HOME/.local/bin/quillory")" == "$ROOT/versions/7.0.0/bin/quillory" ]] || fail "launcher target"
desktop-file-validate "$XDG_DATA_HOME/applications/$ID.desktop" || fail "installed desktop entry"
grep -qx "Exec=$HOME/.local/bin/quillory" "$XDG_DATA_HOME/applications/$ID.desktop" || fail "Exec line"
[[ -f "$XDG_DATA_HOME/icons/hicolor/128x128/apps/$ID.png" ]] || fail "icons"
[[ -f "$XDG_DATA_HOME/metainfo/$ID.metainfo.xml" ]] || fail "metainfo"
PNG_SIZE="$(identify -format '%wx%h' "$XDG_DATA_HOME/icons/hicolor/64x64/apps/$ID.png")"
[[ "$PNG_SIZE" == "64x64" ]] || fail "icon size $PNG_SIZE"

scripts/install-release "$A2" >/dev/null
[[ "$(readlink "$ROOT/current")" == "versions/7.0.1" ]] || fail "current after the second install"
[[ -x "$ROOT/versions/7.0.0/bin/quillory" ]] || fail "the previous version is gone"
[[ "$(readlink -f "$HOME/.local/bin/quillory")" == "$ROOT/versions/7.0.1/bin/quillory" ]] || fail "launcher follows current"
if ls -A "$ROOT/versions" | grep -q '^\.'; then fail "leftovers in versions/"; fi
echo "release package ok"
