#!/usr/bin/env bash
# One pass of `make test`: prints its heading, runs it, and leaves its outcome for the closing
# summary (tools/test_summary.py) in $ORVANE_TEST_RESULTS (default build/test-results):
# NAME.status holds the exit status and the seconds taken; pytest writes its JUnit report to
# NAME.xml (through PYTEST_ADDOPTS), and a ctest or other run may write its own there.
#
#   tools/test_pass.sh NAME TITLE [VAR=VALUE...] COMMAND...
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: tools/test_pass.sh NAME TITLE COMMAND..." >&2; exit 2; }
name=$1 title=$2
shift 2
results=${ORVANE_TEST_RESULTS:-build/test-results}
mkdir -p "$results"
rm -f "$results/$name.status" "$results/$name.xml"
printf '\n=== %s: %s ===\n' "$name" "$title"
start=$(date +%s%N)
PYTEST_ADDOPTS="${PYTEST_ADDOPTS:-} --junitxml=$(cd "$results" && pwd)/$name.xml" env "$@"
status=$?
end=$(date +%s%N)
echo "$status $(( (end - start) / 1000000 ))" >"$results/$name.status"
exit $status
