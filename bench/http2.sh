#!/usr/bin/env bash
# bench/http2.sh [BUILD_DIR]: HTTP/2 over TLS from a local nginx, one run each.
# Many small files (FILES, default 10,000, of 3.5 KiB): zelk2 with default settings (5 threads,
# window 30) beside curl --http2 --parallel --parallel-max 5 and nghttp -n (one connection, the
# floor). One large file (BIG_MB, default 256 MiB): zelk2 over HTTP/2 and over HTTP/1.1
# (--no-http2) beside curl --http2 and nghttp -n. zelk2 and curl save the files, nghttp drops them.
set -euo pipefail
. "$(dirname "$0")/common.sh"
bench_build "${1:-}"
require_built "$serve" "$zelk2"
files=${FILES:-10000}
big_mb=${BIG_MB:-256}
work=$(mktemp -d)
coproc server { "$serve" h2; }
trap 'exec {server[1]}>&-; wait; rm -rf "$work"' EXIT
read -r base root ca <&"${server[0]}"

small_files "$root" "$base" "$files"
head -c $((big_mb << 20)) /dev/urandom >"$root/big"

empty=$work/empty-rc
: >"$empty"
run() { # NAME DIR COMMAND...: prints "NAME wall user+sys" (seconds), runs in a fresh DIR
	local name=$1 dir=$work/$2
	shift 2
	rm -rf "$dir" && mkdir "$dir"
	(cd "$dir" && SYSTEM_ZELK2RC=$empty HOME=$work /usr/bin/time -f "$name %e %U %S" -o "$work/t" \
		"$@" >"$work/out" 2>&1) || { echo "$name failed:" >&2; tail -3 "$work/out" >&2; }
	awk 'END { printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/t"
}
have_nghttp=$(command -v nghttp || true)
{
	run zelk2 z "$zelk2" --ca-certificate="$ca" --no-verbose -i "$work/urls"
	run curl c curl --silent --http2 --cacert "$ca" --parallel --parallel-max 5 --config "$work/curl.cfg"
	[ -z "$have_nghttp" ] || run nghttp n nghttp -n $(cat "$work/urls")
} >"$work/small"
{
	run zelk2-h2 z "$zelk2" --ca-certificate="$ca" --no-verbose "$base/big"
	run zelk2-http1.1 z "$zelk2" --ca-certificate="$ca" --no-verbose --no-http2 "$base/big"
	run curl-h2 c curl --silent --http2 --cacert "$ca" -o big "$base/big"
	[ -z "$have_nghttp" ] || run nghttp n nghttp -n "$base/big"
} >"$work/big"
report() { # FILE REQUESTS BASELINE-NAME
	awk -v n="$2" -v base="$3" '
		{ name[NR] = $1; wall[NR] = $2; cpu[NR] = $3; if ($1 == base) b = $2 }
		END { for (i = 1; i <= NR; i++)
			printf "%-14s %7.2f s  %5.2f x %s  %9.0f req/s  CPU %8.1f us/req\n", name[i], wall[i],
			       wall[i] / b, base, n / wall[i], cpu[i] * 1e6 / n }' "$1"
}
printf '%d files of 3.5 KiB over HTTP/2\n' "$files"
report "$work/small" "$files" curl
printf '\none file of %d MiB\n' "$big_mb"
report "$work/big" 1 curl-h2
awk -v mb="$big_mb" '{ printf "%-14s %7.0f MB/s\n", $1, mb * 1.048576 / $2 }' "$work/big"
