#!/usr/bin/env bash
# Builds and runs the benchmarks in bench/, each side by side with its reference in one run, and prints
# their tables. Runs under a private Xvfb display and D-Bus session bus with a temporary HOME, like the
# tests. Not part of the test suite: the figures depend on the machine; nothing here fails on a goal.
#   tools/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD_DIR:-build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_startup bench_bridge bench-save-download

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home/.config" "$tmp/home/.local/share" "$tmp/home/.cache" "$tmp/run"
chmod 700 "$tmp/run"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
# As root, the save is measured once more on a btrfs of its own mounted as Fedora mounts it (compressed),
# in a mount namespace of its own, gone with it.
btrfs_run=true
if [ "$(id -u)" = 0 ] && command -v mkfs.btrfs >/dev/null && command -v unshare >/dev/null; then
  cat > "$tmp/btrfs.sh" <<EOF
set -e
mount --make-rprivate /
truncate -s 2G "$tmp/btrfs.img"
mkfs.btrfs -q -f "$tmp/btrfs.img"
mkdir -p "$tmp/btrfs"
mount -o loop,compress=zstd:1 "$tmp/btrfs.img" "$tmp/btrfs"
echo "on btrfs (compress=zstd:1):"
VINTREL_BENCH_DIR="$tmp/btrfs" "$build/bin/bench-save-download"
EOF
  btrfs_run="echo && unshare -m sh '$tmp/btrfs.sh'"
fi
env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- \
    sh -c "'$build/bin/bench_startup' && echo && '$build/bin/bench_bridge' && echo && '$build/bin/bench-save-download' && echo && '$build/bin/bench-save-download' 1024 1 && $btrfs_run" 2> "$tmp/stderr" || {
  cat "$tmp/stderr" >&2
  exit 1
}
