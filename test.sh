#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test, then the
# concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/format.sh --check
# Every function of the product's headers that installs a service, hook or callback needs a caller the product
# reaches; the script keeps the few still being converted on a list of its own (VT_WIRING_REPORT_ONLY=1 lists the
# offenders without failing).
python3 scripts/check-wiring.py
# No folder includes a header of a higher level (the levels are in docs/development.md, "Levels").
python3 scripts/check-levels.py
build=${VT_TEST_BUILD_DIR:-build/test}
# Paths below the checkout reach ccache as relative ones, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Debug objects would otherwise hash the build folder too.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The release configuration (./run.sh) has no test targets: configuring it catches CMake lines that assume them.
release_check=$(mktemp -d)
cmake -S . -B "$release_check" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF > "$release_check.log" ||
  { cat "$release_check.log"; exit 1; }
rm -rf "$release_check" "$release_check.log"
# The benchmarks are built too (not run): a change of an interface they use breaks this build, not a later
# benchmark run.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_WERROR=ON -DVT_TESTS=ON -DVT_BENCH=ON
cmake --build "$build" -j "$(nproc)"
# The packet driver's folders keep their levels, and it keeps no mutable global outside its state object but the
# listed ones (read from the objects just built).
python3 scripts/check-engine-globals.py "$build"
# The IKE engine and the IKEv2 layer keep no mutable global but the listed ones, likewise.
python3 scripts/check-ike-globals.py "$build"
# handle_sigill: a failed undefined-behaviour check traps, and the stack shows where.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_sigill=1}
# The leak checker's TLS hook of g++ 12 takes some heap blocks of threads' dynamic TLS for an old glibc layout and
# crashes its own tracer at exit (a test that passed then fails); the hook is not needed with this glibc.
export LSAN_OPTIONS=${LSAN_OPTIONS:-intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# CTest lists the tests of each new or rebuilt program, one program after another, before it runs any: done here
# first on every core. A listing that fails here is left to CTest, which reports it.
find "$build" -name '*\[*\]_include.cmake' -print0 |
  xargs -0 -r -P "$(nproc)" -I{} cmake -D "INCLUDE_FILE={}" -P scripts/discover-tests.cmake > /dev/null 2>&1 || true
# CTest starts the tests that took longest before first; a new build folder takes those times from the checkout.
costs=$build/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ] && [ -f .ci/ctest-costs.txt ]; then
  mkdir -p "$(dirname "$costs")"
  cp .ci/ctest-costs.txt "$costs"
fi
# Many tests spend their time waiting on daemons, peers and timers: two more than the cores keep them busy, and no
# fewer than six (on two cores four jobs left a third of the time idle, 957 s against 685 s with eight; eight made
# the tests that time their work by the clock late).
jobs=$(($(nproc) + 2))
[ "$jobs" -ge 6 ] || jobs=6
ctest --test-dir "$build" --output-on-failure -j "${VT_TEST_JOBS:-$jobs}" "$@"
# Data races and lock-order inversions: the concurrency tests again, built with ThreadSanitizer (VT_SKIP_TSAN=1 skips).
if [ "${VT_SKIP_TSAN:-0}" != 1 ]; then
  scripts/tsan.sh
fi
