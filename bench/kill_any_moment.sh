#!/usr/bin/env bash
# The kill test with every moment of the update: the launcher (--invoke install_start) is killed (SIGKILL) just
# before each of its file system calls in turn, then checked and run again (the test suite tries
# two dozen of them). Prints how many calls the update makes and where the kills fell.
#   bench/kill_any_moment.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps
cmake --preset dev >/dev/null
cmake --build --preset dev --target morvik_tests morvik-launcher morvik_kill_shim >/dev/null
MORVIK_KILL_POINTS=all build/dev/tests/morvik_tests --gtest_filter='*KillTheLauncher*' | grep -E '^\[kill\]|PASSED|FAILED'
