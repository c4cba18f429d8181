#!/usr/bin/env bash
# The install run's checks on generated data: the mesh patch build from a 1 GiB archive (time and
# bytes read), and the verification of a 20 000-file mod beside a bare lstat walk of the same files
# (an unchanged rerun against that floor; the first run's hashing on one core and on two).
#   bench/install_checks.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps
cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target install_checks_bench >/dev/null
bench=$PWD/build/release/bench/install_checks_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-checks-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bench" mesh "$work/mesh"
rm -rf "$work/mesh"
echo "one core:"
taskset -c 0 "$bench" verify "$work/one"
echo "two cores:"
"$bench" verify "$work/two"
