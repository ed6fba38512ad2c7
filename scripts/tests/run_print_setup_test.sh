#!/usr/bin/env bash
# scripts/run --print-setup: what would be built and started, printed without
# a display, building or starting anything.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0

# check NAME PATTERN: the last output holds a line matching PATTERN.
check() {
  if ! grep -qE -- "$2" <<<"$out"; then
    echo "FAIL: $1: no line matching '$2' in:"
    echo "$out"
    fails=$((fails + 1))
  fi
}
refute() {
  if grep -qE -- "$2" <<<"$out"; then
    echo "FAIL: $1: a line matches '$2' in:"
    echo "$out"
    fails=$((fails + 1))
  fi
}
dry() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u KIV_HOMESERVER_URL HOME="$work/home" \
    XDG_STATE_HOME="$work/state" "$@" "$root/scripts/run" --print-setup ${extra[@]+"${extra[@]}"}
}

data="$work/state/KIV/local-homeserver"
extra=()
out="$(dry)"
check local "^build: kiv_orvo app kiv-matrix kiv-testserver$"
check local "^server: build/bin/kiv-testserver --data-dir $data --info-file $data/info.json --print-port$"
check local "^seed: node testing/peer/demo.mjs seed --data-dir $data"
check local "^host: KIV_HOMESERVER_URL=https://127.0.0.1:[^ ]+/ KIV_EXTRA_CA_FILE=$data/certs/ca.pem KIV_SIGN_IN_LOGIN=anna build/bin/kiv_orvo"
refute local "PASSWORD|password|XDG_CONFIG_HOME|_test|bench_|fuzz"
[ -e "$work/state" ] && { echo "FAIL: the dry run made $work/state"; fails=$((fails + 1)); }

# A port kept from an earlier start is the one the host is pointed at.
mkdir -p "$data" && echo 48123 >"$data/port"
out="$(dry)"
check port "^host: KIV_HOMESERVER_URL=https://127.0.0.1:48123/ "

extra=(--second --some-host-flag)
out="$(dry)"
profile="$work/state/KIV/second-window"
check second "^profile: $profile "
check second "^host: XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_STATE_HOME=$profile/state XDG_CACHE_HOME=$profile/cache XDG_RUNTIME_DIR=$profile/runtime KIV_HOMESERVER_URL=https://127.0.0.1:48123/ KIV_EXTRA_CA_FILE=$data/certs/ca.pem KIV_SIGN_IN_LOGIN=boris build/bin/kiv_orvo --some-host-flag"
refute second "^host: .*--second"

extra=()
out="$(dry KIV_HOMESERVER_URL=https://matrix.example.org/)"
check remote "^build: kiv_orvo app kiv-matrix$"
check remote "^homeserver: https://matrix.example.org/ \(as set; no local homeserver\)$"
check remote "^host: build/bin/kiv_orvo$"
refute remote "kiv-testserver|demo.mjs|KIV_SIGN_IN_LOGIN|KIV_EXTRA_CA_FILE"

# A relative Wayland display name stays reachable from the second window's runtime folder.
extra=(--second)
out="$(env XDG_RUNTIME_DIR=/run/user/4242 WAYLAND_DISPLAY=wayland-0 HOME="$work/home" \
  XDG_STATE_HOME="$work/state" "$root/scripts/run" --print-setup --second)"
check wayland " WAYLAND_DISPLAY=/run/user/4242/wayland-0 "

[ "$fails" = 0 ] && echo "ok: scripts/run --print-setup"
exit "$fails"
