#!/usr/bin/env bash
# bench/metalink.sh [BUILD_DIR]: one 64 MiB file through a local Metalink 4 description with
# 16 SHA-256 pieces of 4 MiB and four mirrors on a local nginx, fetched by zelk2 with 4 threads
# beside aria2c with 4 connections, one run each. aria2c checks each piece as it arrives, zelk2
# the whole file at the end (its pieces only when that fails); both results are compared.
# MIB=N takes another size.
set -euo pipefail
. "$(dirname "$0")/common.sh"
bench_build "${1:-}"
require_built "$serve" "$zelk2"
if ! command -v aria2c >/dev/null; then
	echo "missing aria2c (Debian package aria2)" >&2
	exit 1
fi
mib=${MIB:-64}
piece=$((4 * 1024 * 1024))
work=$(mktemp -d)
coproc server { "$serve"; }
trap 'exec {server[1]}>&-; wait; rm -rf "$work"' EXIT
read -r base root <&"${server[0]}"

head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/data.bin"
for m in 1 2 3 4; do
	mkdir -p "$root/m$m"
	ln "$work/data.bin" "$root/m$m/data.bin" 2>/dev/null || cp "$work/data.bin" "$root/m$m/data.bin"
done
{
	echo '<?xml version="1.0" encoding="UTF-8"?>'
	echo '<metalink xmlns="urn:ietf:params:xml:ns:metalink">'
	echo '<file name="data.bin">'
	echo "<size>$((mib * 1024 * 1024))</size>"
	echo "<hash type=\"sha-256\">$(sha256sum <"$work/data.bin" | cut -d' ' -f1)</hash>"
	echo "<pieces length=\"$piece\" type=\"sha-256\">"
	size=$((mib * 1024 * 1024))
	for ((at = 0; at < size; at += piece)); do
		echo "<hash>$(tail -c +$((at + 1)) "$work/data.bin" | head -c $piece | sha256sum | cut -d' ' -f1)</hash>"
	done
	echo '</pieces>'
	for m in 1 2 3 4; do
		echo "<url priority=\"$m\">$base/m$m/data.bin</url>"
	done
	echo '</file>'
	echo '</metalink>'
} >"$work/data.meta4"

empty=$work/empty-rc
: >"$empty"
time_of() { # prints the elapsed seconds of the command, run in directory $1
	local dir=$1 start end
	shift
	mkdir -p "$dir"
	start=$(date +%s.%N)
	(cd "$dir" && "$@" >/dev/null 2>&1) || echo "failed: $*" >&2
	end=$(date +%s.%N)
	echo "$end - $start" | bc
}
check() { # the fetched file must equal the source
	cmp -s "$work/data.bin" "$1/data.bin" || echo "wrong or missing file: $1/data.bin" >&2
}
t_zelk=$(SYSTEM_ZELK2RC=$empty HOME=$work time_of "$work/z" "$zelk2" --max-threads 4 --no-verbose \
	--force-metalink -i "$work/data.meta4")
check "$work/z"
t_aria=$(time_of "$work/a" aria2c --no-conf --quiet --file-allocation=none \
	--split=4 --max-connection-per-server=4 -M "$work/data.meta4")
check "$work/a"
printf '%d MiB, %d pieces of 4 MiB, 4 mirrors on nginx, 4 connections\n' "$mib" $((mib / 4))
printf 'zelk2:  %.2f s\naria2c: %.2f s\nratio zelk2/aria2c: %.2f\n' "$t_zelk" "$t_aria" \
	"$(echo "$t_zelk / $t_aria" | bc -l)"
