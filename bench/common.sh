# Sourced by the bench scripts: where the build is and what a run needs.
# bench_build [DIR]: sets build (DIR, else build/default), serve and zelk2.
bench_build() {
	top=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
	build=${1:-$top/build/default}
	build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
	serve=$build/bench/zelk_serve
	zelk2=$build/zelk2
}
# require_built FILE...: each must exist in the build.
require_built() {
	local f
	for f in "$@"; do
		if [ ! -e "$f" ]; then
			echo "missing $f: build the default preset first (scripts/build)" >&2
			exit 1
		fi
	done
}
