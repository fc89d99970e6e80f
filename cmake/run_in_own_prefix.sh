#!/usr/bin/env bash
# Runs one test program under Wine in a profile of its own: a copy of the
# template prefix with its own server, removed afterwards. For tests that
# rewrite machine-wide state (the registry's MachineGuid) that tests running
# beside them in the shared prefix read.
#   run_in_own_prefix.sh PROGRAM.exe [ARGUMENTS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
template="${BREVORA_TEMPLATE_PREFIX:-$root/.wine-test/template}"
if [ ! -f "$template/system.reg" ]; then
  echo "run_in_own_prefix: no template prefix at $template (source scripts/wine-env and run brevora_prepare_prefix)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/brevora-own-prefix.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEARCH=win64
cleanup() {
  # The server's temporary folder, named by the prefix's "wineserver" file
  # once the server has started: removed after the server.
  local name
  name=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  case "$name" in
    "" | */*) ;;
    wine-*) rm -rf "${TMPDIR:-/tmp}/$name" ;;
  esac
  rm -rf "$work"
}
trap 'rm -rf "$work"' EXIT
cp -a "$template" "$WINEPREFIX"
# The file names the template server's temporary folder, in which Wine tells
# prefixes apart only by the inode of their folder; without it this copy's
# server gets a folder of its own (see scripts/wine-env).
rm -f "$WINEPREFIX/wineserver"
trap cleanup EXIT
# Wine's background services inherit the pipes of the prefix's first
# process: started here, detached, they cannot hold the caller's open.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
status=0
wine "$@" || status=$?
exit "$status"
