#!/bin/sh
# Runs a Windows program that opens windows: under Wine, on a virtual X display of its own
# (xvfb-run), in a Wine prefix of its own. A prefix's desktop takes its size from the display its
# first program found; the suite's shared prefix may have started without one.
#   wine_window_run.sh <wine-run> <wineserver> <prefix> <program> [<arguments>...]
set -u
wine_run=$1 wineserver=$2
WINEPREFIX=$3
export WINEPREFIX
shift 3
# Our own server must not outlive the display it was started on (a later run gets a new display).
"$wineserver" -k 2>/dev/null
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$wine_run" "$@"
status=$?
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
exit $status
