#!/usr/bin/env bash
# Installing a generated pack (8 mods, ~230 MiB, six archives) beside a bare `7zz x` of the same
# archives plus `cp -r` of the results, on the same disk; prints both and the ratio.
#   bench/staging.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps
cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target staging_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-staging-XXXXXX")
trap 'rm -rf "$work"' EXIT
build/release/bench/staging_bench "$work"
