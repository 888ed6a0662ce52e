#!/usr/bin/env bash
# Records the tests that take three seconds or more, with their times, from a build folder's last CTest runs into
# .ci/ctest-costs.txt: ./test.sh seeds a new build folder with it, so that CTest starts the long tests first.
# Usage: scripts/ctest-costs.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-build/test}/Testing/Temporary/CTestCostData.txt
[ -f "$data" ] || { echo "no $data: run ctest there first" >&2; exit 1; }
# Lines are "name runs seconds"; the failed tests follow "---". A name with a space cannot be read back.
# CTest reads the file as its own, so it holds nothing else.
awk '$0 == "---" { exit } NF == 3 && $3 >= 3 { printf "%s 1 %.1f\n", $1, $3 }' "$data" | sort -k3,3 -rn \
  > .ci/ctest-costs.txt
echo "$(wc -l < .ci/ctest-costs.txt) tests recorded in .ci/ctest-costs.txt"
