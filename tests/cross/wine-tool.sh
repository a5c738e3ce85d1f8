#!/usr/bin/env bash
# wine-tool.sh PROGRAM.exe [ARGUMENT...]: runs a Windows program under
# Debian's wine64 with no Wine diagnostics, in the prefix $WINEPREFIX
# (build-win/wineprefix unless set), whose set-up tests/cross/run.sh does.
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/../../build-win/wineprefix}
export WINEDEBUG=-all
exec "${MKFATIMG_WINE:-/usr/lib/wine/wine64}" "$@"
