#!/usr/bin/env bash
# bench/download.sh [BUILD_DIR]: a local nginx serves one 1 GiB file and 10,000 files of 3.5 KiB;
# zelk2, curl and aria2c each fetch them into tmpfs under /usr/bin/time -v, one run each, and the
# wall time and peak RSS of every run are printed with zelk2's ratios to the others.
# BIG_MIB and FILES make the runs smaller; TMPFS names where the downloads go (default /dev/shm).
# Then one large file over HTTPS beside curl (HTTPS_MIB), with read calls per MiB under strace.
set -euo pipefail
. "$(dirname "$0")/common.sh"
bench_build "${1:-}"
require_built "$serve" "$zelk2"
for tool in curl aria2c /usr/bin/time; do
	if ! command -v "$tool" >/dev/null; then
		echo "missing $tool: install the aria2, curl and time packages (scripts/install-deps)" >&2
		exit 1
	fi
done
files=${FILES:-10000}
big_mib=${BIG_MIB:-1024}
work=$(mktemp -d "${TMPFS:-/dev/shm}/zelk-bench.XXXXXX")
coproc server { "$serve"; }
trap 'exec {server[1]}>&-; wait; rm -rf "$work"' EXIT
read -r base root <&"${server[0]}"

head -c "$((big_mib << 20))" /dev/urandom >"$root/big"
mkdir "$root/s"
small_files "$root/s" "$base/s" "$files"
empty=$work/empty-rc
: >"$empty"

declare -A wall rss
# run NAME FILES COMMAND...: runs the command in a fresh directory on tmpfs, checks that it
# fetched FILES files (1: the big one, whole) and keeps its wall time in s and peak RSS in KiB
run() {
	local name=$1 want=$2 dir=$work/out
	shift 2
	rm -rf "$dir"
	mkdir "$dir"
	(cd "$dir" && SYSTEM_ZELK2RC=$empty HOME=$work /usr/bin/time -v -o "$work/time" "$@" \
		>"$work/log" 2>&1) || echo "$name: exit status $? (see below)" >&2
	local got
	got=$(find "$dir" -type f | wc -l)
	if [ "$got" != "$want" ] || { [ "$want" = 1 ] && ! cmp -s "$dir/big" "$root/big"; }; then
		echo "$name: fetched $got of $want files or a wrong body" >&2
		tail -5 "$work/log" >&2
	fi
	wall[$name]=$(awk -F': ' '/Elapsed \(wall clock\)/ {
		n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time")
	rss[$name]=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time")
	rm -rf "$dir"
}

# an untimed pass first, so that no timed run pays for the server's first look at the files
(cd "$work" && mkdir warm && cd warm && curl --silent --output big "$base/big" &&
	curl --silent --parallel --parallel-max 5 --config "$work/curl.cfg") >/dev/null 2>&1 || true
rm -rf "$work/warm"

run zelk2 1 "$zelk2" -q "$base/big"
run zelk2-16M 1 "$zelk2" -q --chunk-size=16M "$base/big"
run curl 1 curl --silent --output big "$base/big"
run aria2c 1 aria2c --quiet --allow-overwrite=true --file-allocation=none -o big "$base/big"
run zelk2-many "$files" "$zelk2" -q --max-threads 5 -i "$work/urls"
run curl-many "$files" curl --silent --parallel --parallel-max 5 --config "$work/curl.cfg"
run aria2c-many "$files" aria2c --quiet -j 5 --file-allocation=none -i "$work/urls"

row() { printf '%-30s %8.2f s %8d KiB\n' "$1" "${wall[$2]}" "${rss[$2]}"; }
ratio() { printf '%-30s %8.2f\n' "$1" "$(echo "${wall[$2]} / ${wall[$3]}" | bc -l)"; }
printf 'one file of %d MiB\n' "$big_mib"
row 'zelk2' zelk2
row 'zelk2 --chunk-size=16M' zelk2-16M
row 'curl' curl
row 'aria2c' aria2c
ratio 'zelk2/curl (aim <= 0.9)' zelk2 curl
ratio 'zelk2/aria2c' zelk2 aria2c
ratio 'chunked/plain (aim <= 1.15)' zelk2-16M zelk2
printf '%d files of 3.5 KiB, 5 at a time\n' "$files"
row 'zelk2 --max-threads 5' zelk2-many
row 'curl --parallel-max 5' curl-many
row 'aria2c -j 5' aria2c-many
ratio 'zelk2/curl (aim <= 0.8)' zelk2-many curl-many
ratio 'zelk2/aria2c (aim <= 0.8)' zelk2-many aria2c-many
printf 'peak RSS above curl (aim <= 12288 KiB): %d KiB one file, %d KiB many, %d KiB chunked\n' \
	"$((rss[zelk2] - rss[curl]))" "$((rss[zelk2-many] - rss[curl-many]))" \
	"$((rss[zelk2-16M] - rss[curl]))"

# HTTPS: one large file (HTTPS_MIB MiB, default 1024) from nginx over TLS (HTTP/1.1, TLS 1.3)
# with the test PKI, zelk2 beside curl, both writing to /dev/null; then read calls per MiB of
# each from a separate run under strace -c -f.
mib=${HTTPS_MIB:-1024}
time_of() { # prints the elapsed seconds of the command
	local start end
	start=$(date +%s.%N)
	"$@" >/dev/null 2>&1 || true
	end=$(date +%s.%N)
	echo "$end - $start" | bc
}
# bash runs one coproc at a time: the HTTP server goes first
exec {server[1]}>&-
wait
coproc tls_server { "$serve" --tls; }
trap 'exec {tls_server[1]}>&-; wait; rm -rf "$work"' EXIT
read -r tls_base tls_root ca <&"${tls_server[0]}"
head -c $((mib << 20)) /dev/urandom >"$tls_root/big"
zelk_https=("$zelk2" --no-verbose --ca-certificate "$ca" --secure-protocol TLSv1_3 -O /dev/null "$tls_base/big")
curl_https=(curl --silent --http1.1 --tlsv1.3 --cacert "$ca" -o /dev/null "$tls_base/big")
t_zelk=$(SYSTEM_ZELK2RC=$empty HOME=$work time_of "${zelk_https[@]}")
t_curl=$(time_of "${curl_https[@]}")
printf '\n%d MiB over HTTPS (HTTP/1.1, TLS 1.3)\n' "$mib"
printf 'zelk2: %.2f s (%.0f MiB/s)\ncurl:  %.2f s (%.0f MiB/s)\nratio zelk2/curl: %.2f\n' \
	"$t_zelk" "$(echo "$mib / $t_zelk" | bc -l)" "$t_curl" "$(echo "$mib / $t_curl" | bc -l)" \
	"$(echo "$t_zelk / $t_curl" | bc -l)"
reads_of() { # prints the read, recv, recvfrom and recvmsg calls of the command under strace
	strace -c -f -o "$work/strace.out" "$@" >/dev/null 2>&1 || true
	awk '$NF ~ /^(read|recv|recvfrom|recvmsg)$/ { n += $4 } END { print n + 0 }' "$work/strace.out"
}
if command -v strace >/dev/null; then
	r_zelk=$(SYSTEM_ZELK2RC=$empty HOME=$work reads_of "${zelk_https[@]}")
	r_curl=$(reads_of "${curl_https[@]}")
	printf 'read calls per MiB: zelk2 %.1f, curl %.1f\n' "$(echo "$r_zelk / $mib" | bc -l)" \
		"$(echo "$r_curl / $mib" | bc -l)"
else
	echo 'strace not found: no read counts (scripts/install-deps installs it)'
fi
