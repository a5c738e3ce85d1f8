#!/usr/bin/env bash
# Builds mkfatimg for the other targets and host backends and tests each:
#   win32  mkfatimg.exe and mkfatimg_faulty.exe (mingw-w64, static), run under
#          Wine: the host layer's unit tests and the end-to-end tests that
#          tests/cross/suites.py lists for Windows
#   s390x  a static big-endian Linux build, run under qemu-s390x: the unit
#          tests and the end-to-end tests
#   posix  the portable POSIX backend (-DMKFATIMG_HOST=posix), built natively:
#          the whole CTest suite but what suites.py leaves out, with reasons
# Every stage also checks, with tests/cross/test_same_images.py, that its
# images are the native tool's byte for byte. The last lines give each
# stage's result, test counts and time.
#   tests/cross/run.sh [win32|s390x|posix]...    (default: all three)
# Needs g++-mingw-w64-x86-64, wine64, g++-s390x-linux-gnu, qemu-user and
# libgtest-dev (its sources) beside what ./dev.sh test installs.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(win32 s390x posix)
results=$(mktemp)
trap 'rm -f "$results"' EXIT
# The bound on a program this script waits for itself, the one CTest puts on
# each of its tests: a hang fails the stage instead of holding it up.
bound=1500

# note LINE: one part of the stage's result line
note() { echo "$*" >>"$results.stage"; }

# build DIR [CMAKE-OPTION...]: configures DIR and builds the targets in
# $targets (all when empty), from the sources in $srcdir (the project's when
# empty); the logs stay in DIR
build() {
    local dir=$1
    shift
    mkdir -p "$dir"
    cmake -S "${srcdir:-.}" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; return 1; }
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" ${targets:+--target $targets} >"$dir/build.log" 2>&1 ||
        { grep -E "error|Error" "$dir/build.log" | head -40; return 1; }
}

# wrap FILE COMMAND...: a program at FILE that runs COMMAND with its arguments
wrap() {
    local file=$1
    shift
    { printf '#!/bin/sh\nexec'; printf ' %q' "$@"; printf ' "$@"\n'; } >"$file"
    chmod +x "$file"
}

# gtestcount OUTPUT: the count of passed tests in a GoogleTest program's output
gtestcount() { sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' <<<"$1"; }

# suite TARGET: the end-to-end tests suites.py lists for TARGET
suite() {
    local out rc=0
    out=$(python3 tests/cross/suites.py "$1") || rc=$?
    echo "$out"
    note "e2e $(tail -n 1 <<<"$out" | sed 's/^[^:]*: //')"
    return "$rc"
}

# hostcheck DIR [cmake options...]: the host layer's unit tests on their own,
# where the unit test program does not hold them yet
hostcheck() {
    local dir=$1
    shift
    srcdir=tests/cross/hostcheck targets=host_tests build "$dir" "$@"
}

native=$root/build-host/mkfatimg

stage_native() {
    targets=mkfatimg build build-host -DBUILD_TESTING=OFF
}

stage_win32() {
    local toolchain=$root/cmake/mingw-w64-x86_64.cmake dir=$root/build-win
    targets="mkfatimg mkfatimg_faulty" build "$dir" --toolchain "$toolchain"
    hostcheck "$dir/hostcheck" --toolchain "$toolchain"

    export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all
    local wineserver=${MKFATIMG_WINESERVER:-/usr/lib/wine/wineserver}
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "setting up the Wine prefix $WINEPREFIX"
        WINEDLLOVERRIDES="mscoree,mshtml=" timeout "$bound" tests/cross/wine-tool.sh wineboot -i </dev/null >/dev/null 2>&1
        timeout "$bound" "$wineserver" -w
    fi
    # One server for the whole stage, and Wine's own services started now,
    # away from the pipes of the tests: a service started by a test's run
    # would hold that run's output open.
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
    # expanded now: the stage's locals are gone when the trap runs
    trap "$(printf '%q' "$wineserver") -k 2>/dev/null || true" EXIT
    timeout "$bound" tests/cross/wine-tool.sh cmd /c exit </dev/null >/dev/null 2>&1

    local out
    out=$(timeout "$bound" tests/cross/wine-tool.sh "$dir/hostcheck/host_tests.exe" 2>&1) || { echo "$out"; return 1; }
    note "host unit tests $(gtestcount "$out") passed"
    # cmd keeps a program's whole exit code, where a POSIX parent sees its low
    # byte only: a failure is 255 there too, which `if errorlevel 1` catches.
    # cmd itself ends with the tool's status.
    local level
    level=$(cd "$dir" && "$root/tests/cross/wine-tool.sh" cmd /c 'mkfatimg.exe none.fatdef >NUL & echo %ERRORLEVEL%' \
        </dev/null 2>/dev/null | tr -d '\r') || true
    [ "$level" = 255 ] || { echo "a failed run leaves ERRORLEVEL $level, not 255"; return 1; }
    note "ERRORLEVEL 255 after a failure"
    wrap "$dir/run-mkfatimg" "$root/tests/cross/wine-tool.sh" "$dir/mkfatimg.exe"
    wrap "$dir/run-mkfatimg_faulty" "$root/tests/cross/wine-tool.sh" "$dir/tests/mkfatimg_faulty.exe"
    MKFATIMG=$dir/run-mkfatimg MKFATIMG_FAULTY=$dir/run-mkfatimg_faulty MKFATIMG_NATIVE=$native suite win32
}

# unittests DIR EMULATOR [CMAKE-OPTION...]: the unit tests under CTest but
# those matching $skip, then the host layer's own where that program does not
# hold them yet, built with the options given and run under EMULATOR
unittests() {
    local dir=$1 emulator=$2 out
    shift 2
    out=$(ctest --test-dir "$dir" -E "^e2e\.${skip:+|$skip}" -j "$jobs" 2>&1) || { echo "$out"; return 1; }
    note "unit tests $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' <<<"$out") passed"
    if ! ctest --test-dir "$dir" -N | grep -q ' HostDir\.'; then
        hostcheck "$dir/hostcheck" "$@"
        # the same leave-outs, as a GoogleTest filter: ^(A\.b|C\.d)$ becomes -A.b:C.d
        local filter=()
        [ -n "${skip:-}" ] && filter=("--gtest_filter=-$(sed 's/^\^(//; s/)\$$//; s/\\\././g; s/|/:/g' <<<"$skip")")
        out=$(timeout "$bound" $emulator "$dir/hostcheck/host_tests" "${filter[@]}" 2>&1) || { echo "$out"; return 1; }
        note "host unit tests $(gtestcount "$out") passed"
    fi
}

stage_s390x() {
    local dir=$root/build-s390x
    build "$dir" --toolchain "$root/cmake/s390x-linux-gnu.cmake"
    unittests "$dir" qemu-s390x --toolchain "$root/cmake/s390x-linux-gnu.cmake"
    wrap "$dir/run-mkfatimg" qemu-s390x "$dir/mkfatimg"
    wrap "$dir/run-mkfatimg_faulty" qemu-s390x "$dir/tests/mkfatimg_faulty"
    MKFATIMG=$dir/run-mkfatimg MKFATIMG_FAULTY=$dir/run-mkfatimg_faulty MKFATIMG_NATIVE=$native suite s390x
}

stage_posix() {
    local dir=$root/build-posix out
    build "$dir" -DMKFATIMG_HOST=posix -DBUILD_TESTING=ON \
        "-DMKFATIMG_KERNEL_DIR=${MKFATIMG_KERNEL_DIR:-$root/build/cache/kernel}"
    skip=$leftout unittests "$dir" "" -DMKFATIMG_HOST=posix
    # the end-to-end tests but test_faults, test_layout, test_parts and
    # test_map, which suites.py runs with their leave-outs, beside the
    # comparison
    out=$(ctest --test-dir "$dir" -R "^e2e\." -E "^e2e\.(test_faults|test_layout|test_parts|test_map)$" -j "$jobs" \
        --output-on-failure 2>&1) ||
        { echo "$out"; return 1; }
    note "e2e under CTest $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' <<<"$out") passed"
    MKFATIMG=$dir/mkfatimg MKFATIMG_FAULTY=$dir/tests/mkfatimg_faulty MKFATIMG_NATIVE=$native suite posix
}

# the unit tests the posix stage leaves out, from suites.py
leftout=$(python3 tests/cross/suites.py --ctest posix)

failed=0
for stage in native "${stages[@]}"; do
    case $stage in native | win32 | s390x | posix) ;; *) echo "unknown stage: $stage"; exit 2 ;; esac
    echo "== $stage"
    : >"$results.stage"
    start=$SECONDS
    set +e
    (set -e; "stage_$stage")
    rc=$?
    set -e
    took=$((SECONDS - start))
    parts=$(paste -sd ';' "$results.stage" | sed 's/;/; /g')
    rm -f "$results.stage"
    [ "$stage" = native ] && { [ $rc -eq 0 ] && continue; echo "the native tool does not build"; exit 1; }
    if [ $rc -eq 0 ]; then verdict=passed; else verdict=FAILED; failed=1; fi
    printf '%s: %s in %dm%02ds%s\n' "$stage" "$verdict" $((took / 60)) $((took % 60)) "${parts:+ ($parts)}" >>"$results"
done
echo
cat "$results"
exit $failed
