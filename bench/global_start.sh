#!/usr/bin/env bash
# bench/global_start.sh [BUILD_DIR]: times a process that calls zelk_global_init(0) and
# zelk_global_deinit() against the same program exiting at once, in one hyperfine run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/default}
bin=$build/bench/global_start
if [ ! -x "$bin" ]; then
	echo "missing $bin: build the default preset first (scripts/build)" >&2
	exit 1
fi
md=$(mktemp)
trap 'rm -f "$md"' EXIT
hyperfine -N --warmup 50 --runs "${RUNS:-2000}" --export-markdown "$md" \
	-n bare "$bin bare" -n global_init "$bin"
cat "$md"
