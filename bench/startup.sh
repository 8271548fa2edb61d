#!/usr/bin/env bash
# bench/startup.sh [BUILD_DIR]: start-up time of zelk2 beside curl and /bin/true, in one hyperfine
# run: --version and --help against curl --version and curl --help all; a run without URLs; and
# -b on a URL of a closed loopback port until the parent returns, against zelk2 --version.
# Prints hyperfine's table, then each median and its ratio to its baseline.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
zelk2=$build/zelk2
if [ ! -x "$zelk2" ]; then
	echo "missing $zelk2: build the default preset first (scripts/build)" >&2
	exit 1
fi
for tool in hyperfine curl jq; do
	command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

# a home and a system configuration of their own, so no user's settings take part
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/zelk2rc"
export HOME=$work SYSTEM_ZELK2RC=$work/zelk2rc
cd "$work"
# a loopback port nobody listens on: bound once, then closed
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

json=$work/startup.json
md=$work/startup.md
hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$json" --export-markdown "$md" \
	-n true "/bin/true" \
	-n curl_version "curl --version" \
	-n curl_help "curl --help all" \
	-n zelk2_version "$zelk2 --version" \
	-n zelk2_help "$zelk2 --help" \
	-n zelk2_no_url "$zelk2" \
	-n zelk2_background "$zelk2 -b -q http://127.0.0.1:$port/"
# the background children of the last command end on their own; let them before the directory goes
sleep 1
cat "$md"
echo
jq -r '
	(.results | map({(.command): .median}) | add) as $m
	| ["zelk2_version curl_version", "zelk2_help curl_help", "zelk2_no_url curl_version",
	   "zelk2_version true", "zelk2_background zelk2_version"][]
	| split(" ") as [$a, $b]
	| "\($a) median \($m[$a] * 1e6 | round) us = \($m[$a] / $m[$b] * 100 | round / 100) x \($b) (\($m[$b] * 1e6 | round) us)"
' "$json"
