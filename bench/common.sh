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
# small_files DIR URL COUNT: COUNT files of 3.5 KiB as DIR/fN, served as URL/fN; their URLs in
# $work/urls, and a curl config saving each as fN in $work/curl.cfg.
small_files() {
	local dir=$1 url=$2 count=$3 i
	head -c 3584 /dev/urandom >"$work/body"
	: >"$work/urls"
	: >"$work/curl.cfg"
	for ((i = 0; i < count; i++)); do
		cp "$work/body" "$dir/f$i"
		echo "$url/f$i" >>"$work/urls"
		printf 'url = "%s/f%d"\noutput = "f%d"\n' "$url" "$i" "$i" >>"$work/curl.cfg"
	done
}
