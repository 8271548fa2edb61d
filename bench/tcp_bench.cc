// Reading over loopback through zelk_tcp_read against a bare recv loop, with the system calls
// each makes per MiB; and cached look-ups per second from one and from eight threads.
//
// Each read run moves 256 MiB from a local server (not more, to keep a shared machine free).
// recv and poll are counted by wrapping them in this program, so the counts are those the
// library really makes.
#include "private.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

std::atomic<long> recv_calls, poll_calls;

} // namespace

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags)
{
	static auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t, int)>(dlsym(RTLD_NEXT, "recv"));
	recv_calls.fetch_add(1, std::memory_order_relaxed);
	return real(fd, buf, n, flags);
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout)
{
	static auto real = reinterpret_cast<int (*)(struct pollfd *, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
	poll_calls.fetch_add(1, std::memory_order_relaxed);
	return real(fds, n, timeout);
}

namespace
{

constexpr size_t transfer_size = 256u << 20;

// Sends transfer_size bytes to every connection it accepts, one after the other.
class server
{
      public:
	server()
	{
		fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) || listen(fd_, 4) ||
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len))
			abort();
		port_ = ntohs(sa.sin_port);
		std::thread([fd = fd_] {
			static char block[1 << 20];
			memset(block, 'z', sizeof(block));
			for (int c; (c = accept(fd, nullptr, nullptr)) != -1; close(c))
				for (size_t sent = 0; sent < transfer_size;) {
					ssize_t n = send(c, block, sizeof(block), MSG_NOSIGNAL);
					if (n <= 0)
						break;
					sent += n;
				}
		}).detach();
	}
	uint16_t port() const { return port_; }

      private:
	int fd_;
	uint16_t port_;
};

server &the_server()
{
	static server s;
	return s;
}

void report(benchmark::State &state, size_t bytes, long calls)
{
	state.SetBytesProcessed(bytes);
	state.counters["syscalls_per_MiB"] = (double)calls / ((double)bytes / (1 << 20));
}

void BM_ZelkTcpRead(benchmark::State &state)
{
	std::string buf(state.range(0), '\0');
	size_t total = 0;
	long calls = 0;
	for (auto _ : state) {
		zelk_tcp *tcp = zelk_tcp_init();
		if (zelk_tcp_connect(tcp, "127.0.0.1", the_server().port()))
			abort();
		long before = recv_calls + poll_calls;
		for (ssize_t n; (n = zelk_tcp_read(tcp, buf.data(), buf.size())) > 0;)
			total += n;
		calls += recv_calls + poll_calls - before;
		zelk_tcp_deinit(&tcp);
	}
	report(state, total, calls);
}

void BM_BareRecv(benchmark::State &state)
{
	std::string buf(state.range(0), '\0');
	size_t total = 0;
	long calls = 0;
	for (auto _ : state) {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sa.sin_port = htons(the_server().port());
		if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)))
			abort();
		long before = recv_calls;
		for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;)
			total += n;
		calls += recv_calls - before;
		close(fd);
	}
	report(state, total, calls);
}

BENCHMARK(BM_BareRecv)->Arg(16384)->Arg(65536)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZelkTcpRead)
        ->Arg(16384)
        ->Arg(65536)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

zelk_dns *cached_dns()
{
	static zelk_dns *dns = [] {
		zelk_dns *d = nullptr;
		zelk_dns_cache *cache = nullptr;
		if (zelk_dns_init(&d) || zelk_dns_cache_init(&cache))
			abort();
		zelk_dns_set_cache(d, cache);
		if (zelk_dns_cache_ip(d, "192.0.2.1", "bench.test", 443))
			abort();
		return d;
	}();
	return dns;
}

void BM_CachedLookup(benchmark::State &state)
{
	zelk_dns *dns = cached_dns();
	for (auto _ : state)
		benchmark::DoNotOptimize(zelk_dns_resolve(dns, "bench.test", 443, AF_UNSPEC, AF_UNSPEC));
	state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CachedLookup)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
