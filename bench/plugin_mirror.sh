#!/usr/bin/env bash
# bench/plugin_mirror.sh [BUILD_DIR]: a recursive mirror of a generated site of PAGES pages
# (default 3000, about 1 KiB each, linked as a binary tree) from a local nginx, with 5 threads,
# once with no plugin and once with the test plugin loaded as a no-op URL filter and
# post-processor. The two are run in turn RUNS times (default 5); medians and their ratio.
set -euo pipefail
. "$(dirname "$0")/common.sh"
bench_build "${1:-}"
plugins=$build/tests/plugin_tree
require_built "$serve" "$zelk2" "$plugins/libx.so"
pages=${PAGES:-3000}
runs=${RUNS:-5}
work=$(mktemp -d)
coproc server { "$serve"; }
trap 'exec {server[1]}>&-; wait; rm -rf "$work"' EXIT
read -r base root <&"${server[0]}"

filler=$(head -c 900 /dev/zero | tr '\0' 'x')
for ((i = 0; i < pages; i++)); do
	{
		printf '<html><body><p>%s</p>\n' "$filler"
		for c in $((2 * i + 1)) $((2 * i + 2)); do
			((c < pages)) && printf '<a href="p%d.html">p%d</a>\n' "$c" "$c"
		done
		printf '</body></html>\n'
	} >"$root/p$i.html"
done

empty=$work/empty-rc
: >"$empty"
time_of() { # prints the elapsed seconds of a mirror into a fresh directory
	local dir start end
	dir=$(mktemp -d -p "$work")
	cd "$dir"
	start=$(date +%s.%N)
	SYSTEM_ZELK2RC=$empty HOME=$work "$zelk2" -r -l inf -nH --max-threads 5 --no-verbose "$@" \
		"$base/p0.html" >/dev/null 2>&1 || true
	end=$(date +%s.%N)
	saved=$(find "$dir" -type f | wc -l)
	((saved == pages)) || echo "warning: $saved of $pages pages saved" >&2
	cd "$work"
	rm -rf "$dir"
	echo "$end - $start" | bc
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
: >"$work/off"
: >"$work/on"
for ((r = 0; r < runs; r++)); do
	time_of >>"$work/off"
	time_of --plugin-dirs="$plugins" --plugin=x >>"$work/on"
done
off=$(median <"$work/off")
on=$(median <"$work/on")
printf '%d pages, 5 threads, median of %d runs each\n' "$pages" "$runs"
printf 'no plugin:      %.3f s\nno-op plugin:   %.3f s\nratio on/off:   %.3f\n' "$off" "$on" \
	"$(echo "$on / $off" | bc -l)"
