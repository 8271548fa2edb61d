#!/usr/bin/env bash
# bench/download.sh [BUILD_DIR]: 10,000 files of 3.5 KiB from a local nginx, fetched by zelk2
# with 5 threads from an input file beside curl with 5 parallel transfers, one run each; then
# the HTTPS run below.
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

# HTTPS: one large file (HTTPS_MIB MiB, default 1024) from nginx over TLS (HTTP/1.1, TLS 1.3)
# with the test PKI, zelk2 beside curl, both writing to /dev/null; then read calls per MiB of
# each from a separate run under strace -c -f.
mib=${HTTPS_MIB:-1024}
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
