#!/usr/bin/env bash
# A run with nothing to do on an installed pack of 1 000 mods / 100 000 files (the checks and the
# profile) beside an lstat of every file plus the digests the checks need; prints both, the ratio
# and the peak resident memory.
#   bench/nothing_to_do.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps
cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target nothing_to_do_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-nothing-XXXXXX")
trap 'rm -rf "$work"' EXIT
build/release/bench/nothing_to_do_bench "$work"
