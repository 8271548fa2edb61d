#!/usr/bin/env bash
# bench/download.sh [BUILD_DIR]: 10,000 files of 3.5 KiB from a local nginx, fetched by zelk2
# with 5 threads from an input file beside curl with 5 parallel transfers, one run each.
# Bodies are dropped by both (zelk2 does not save them yet; curl writes to /dev/null).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/default}
serve=$build/bench/zelk_serve
zelk2=$build/zelk2
for bin in "$serve" "$zelk2"; do
	if [ ! -x "$bin" ]; then
		echo "missing $bin: build the default preset first (scripts/build)" >&2
		exit 1
	fi
done
files=${FILES:-10000}
work=$(mktemp -d)
coproc server { "$serve"; }
trap 'exec {server[1]}>&-; wait; rm -rf "$work"' EXIT
read -r base root <&"${server[0]}"

head -c 3584 /dev/urandom >"$work/body"
: >"$work/urls"
: >"$work/curl.cfg"
for ((i = 0; i < files; i++)); do
	cp "$work/body" "$root/f$i"
	echo "$base/f$i" >>"$work/urls"
	printf 'url = "%s/f%d"\noutput = "/dev/null"\n' "$base" "$i" >>"$work/curl.cfg"
done

empty=$work/empty-rc
: >"$empty"
time_of() { # prints the elapsed seconds of the command
	local start end
	start=$(date +%s.%N)
	"$@" >/dev/null 2>&1 || true
	end=$(date +%s.%N)
	echo "$end - $start" | bc
}
cd "$work"
t_zelk=$(SYSTEM_ZELK2RC=$empty HOME=$work time_of "$zelk2" --max-threads 5 --no-verbose -i "$work/urls")
t_curl=$(time_of curl --silent --parallel --parallel-max 5 --config "$work/curl.cfg")
printf '%d files of 3.5 KiB, 5 at a time\n' "$files"
printf 'zelk2: %.2f s\ncurl:  %.2f s\nratio zelk2/curl: %.2f\n' "$t_zelk" "$t_curl" \
	"$(echo "$t_zelk / $t_curl" | bc -l)"
