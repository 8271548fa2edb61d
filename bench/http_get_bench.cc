// The download path on loopback, each figure beside curl on the same files in the same run:
// - a large file by length from nginx into a null sink (256 MiB, to keep a shared machine free);
// - the same file over HTTPS (HTTP/1.1, TLS 1.3) from nginx with a leaf of the test PKI;
// - chunked bodies of 1 B, 100 B and 16 KiB chunks from a local server, in body MB/s;
// - 10,000 small files from nginx over one kept-alive connection, in requests per second;
// - over HTTP/2 from nginx (TLS 1.3): 10,000 files of 3.5 KiB with 30 streams in flight on one
//   connection beside curl --http2 -Z --parallel-max 30 and h2load -m 30 (the floor), with CPU
//   time per request; and the large file beside HTTP/1.1 over TLS and curl --http2.
// Each figure is the best of three runs. Usage: http_get_bench [runs]
#include "private.h"

#include "http_servers.h"
#include "test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

int count_body(zelk_http_response *, void *total, const char *, size_t length)
{
	*static_cast<size_t *>(total) += length;
	return 0;
}

// Fetches each URL in turn over one connection; the body bytes received, 0 on failure.
size_t library_fetch(const std::vector<std::string> &urls)
{
	size_t total = 0;
	zelk_http_connection *conn = nullptr;
	for (const std::string &url : urls) {
		zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
		zelk_http_request *req = iri ? zelk_http_create_request(iri, "GET") : nullptr;
		if (!req || (!conn && zelk_http_open(&conn, iri))) {
			zelk_http_free_request(&req);
			zelk_iri_free(&iri);
			zelk_http_close(&conn);
			return 0;
		}
		zelk_http_request_set_body_cb(req, count_body, &total);
		zelk_http_response *resp = nullptr;
		if (zelk_http_send_request(conn, req) == 0)
			resp = zelk_http_get_response_cb(conn);
		bool ok = resp && resp->code == 200 && !resp->length_inconsistent;
		zelk_http_free_response(&resp);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
		if (!ok) {
			zelk_http_close(&conn);
			return 0;
		}
	}
	zelk_http_close(&conn);
	return total;
}

// Fetches each URL over one HTTP/2 connection with up to window streams in flight; the body
// bytes received, 0 on failure.
size_t library_fetch_h2(const std::vector<std::string> &urls, int window)
{
	size_t total = 0;
	zelk_iri *iri = zelk_iri_parse(urls[0].c_str(), nullptr);
	zelk_http_connection *conn = nullptr;
	if (!iri || zelk_http_open(&conn, iri) || zelk_http_get_protocol(conn) != ZELK_PROTOCOL_HTTP_2) {
		zelk_http_close(&conn);
		zelk_iri_free(&iri);
		return 0;
	}
	zelk_iri_free(&iri);
	size_t next = 0, done = 0;
	bool ok = true;
	while (ok && done < urls.size()) {
		for (; next < urls.size() && (int)(next - done) < window; next++) {
			zelk_iri *u = zelk_iri_parse(urls[next].c_str(), nullptr);
			zelk_http_request *req = u ? zelk_http_create_request(u, "GET") : nullptr;
			zelk_iri_free(&u);
			if (!req || zelk_http_send_request(conn, req)) {
				zelk_http_free_request(&req);
				ok = false;
				break;
			}
			zelk_http_request_set_body_cb(req, count_body, &total);
		}
		zelk_http_response *resp = ok ? zelk_http_get_response_cb(conn) : nullptr;
		ok = resp && resp->code == 200 && !resp->length_inconsistent;
		if (resp) {
			zelk_http_free_request(&resp->req);
			zelk_http_free_response(&resp);
		}
		done++;
	}
	zelk_http_close(&conn); // frees the responses still held; the requests of those leak only on failure
	return ok ? total : 0;
}

double cpu_seconds(int who)
{
	rusage ru;
	getrusage(who, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Best wall time of the runs, and the CPU time (of this process or its children) of that run.
template <class F> std::pair<double, double> best_with_cpu(int runs, int who, F f)
{
	double best = 1e30, cpu = 0;
	for (int i = 0; i < runs; i++) {
		double c0 = cpu_seconds(who);
		auto start = clock_type::now();
		if (!f())
			return {-1, 0};
		double t = seconds_since(start);
		if (t < best) {
			best = t;
			cpu = cpu_seconds(who) - c0;
		}
	}
	return {best, cpu};
}

// A curl command reading every URL from a config file (curl reuses its connection across them),
// as `curl -s -o /dev/null URL` does for one.
std::string curl_command(const std::vector<std::string> &urls, const std::string &config_path)
{
	std::string config;
	for (const std::string &url : urls)
		config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
	zelk_test::servers_detail::write_file(config_path, config);
	return "curl -s -K '" + config_path + "'";
}

template <class F> double best_of(int runs, F f)
{
	double best = 1e30;
	for (int i = 0; i < runs; i++) {
		auto start = clock_type::now();
		if (!f())
			return -1;
		best = std::min(best, seconds_since(start));
	}
	return best;
}

// Sends one prepared response to each connection it accepts, then closes it.
class canned_server
{
      public:
	explicit canned_server(std::string response) : response_(std::move(response))
	{
		fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		listen(fd_, 8);
		getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
		port_ = ntohs(sa.sin_port);
		thread_ = std::thread([this] { run(); });
	}
	~canned_server()
	{
		stop_ = true;
		shutdown(fd_, SHUT_RDWR);
		close(fd_);
		thread_.join();
	}
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

      private:
	void run()
	{
		while (!stop_) {
			int c = accept(fd_, nullptr, nullptr);
			if (c < 0)
				return;
			std::string got;
			char buf[4096];
			while (got.find("\r\n\r\n") == std::string::npos) {
				ssize_t n = recv(c, buf, sizeof(buf), 0);
				if (n <= 0)
					break;
				got.append(buf, (size_t)n);
			}
			for (size_t off = 0; off < response_.size();) {
				ssize_t n =
				        send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
				if (n <= 0)
					break;
				off += (size_t)n;
			}
			close(c);
		}
	}

	std::string response_;
	int fd_ = -1;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

std::string chunked_response(size_t chunk, size_t body_size)
{
	std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
	char line[32];
	snprintf(line, sizeof(line), "%zx\r\n", chunk);
	std::string piece = line + std::string(chunk, 'x') + "\r\n";
	r.reserve(r.size() + body_size / chunk * piece.size() + 8);
	for (size_t done = 0; done + chunk <= body_size; done += chunk)
		r += piece;
	return r + "0\r\n\r\n";
}

void report(const char *what, double amount, const char *unit, double lib_s, double curl_s)
{
	if (lib_s <= 0 || curl_s <= 0) {
		printf("%-34s failed (library %.3f s, curl %.3f s)\n", what, lib_s, curl_s);
		return;
	}
	printf("%-34s library %10.1f %s   curl %10.1f %s   ratio %.2f\n", what, amount / lib_s, unit,
	       amount / curl_s, unit, curl_s / lib_s);
}

} // namespace

int main(int argc, char **argv)
{
	int runs = argc > 1 ? atoi(argv[1]) : 3;
	if (runs < 1)
		runs = 1;
	zelk_tcp_set_timeout(nullptr, 30000);

	zelk_test::nginx_server nginx(zelk_test::nginx_server::options{20000, "", ""});
	if (!nginx.ok()) {
		fprintf(stderr, "%s\n", nginx.error().c_str());
		return 1;
	}
	const std::string config = nginx.root() + "/../curl.config";

	// a large file by length
	constexpr size_t large = 256u << 20;
	{
		std::string path = nginx.root() + "/large.bin";
		FILE *f = fopen(path.c_str(), "wb");
		std::string block(1 << 20, 'z');
		for (size_t i = 0; f && i < large / block.size(); i++)
			fwrite(block.data(), 1, block.size(), f);
		if (f)
			fclose(f);
		std::vector<std::string> urls{nginx.url("large.bin")};
		double lib = best_of(runs, [&] { return library_fetch(urls) == large; });
		std::string cmd = curl_command(urls, config);
		double curl = best_of(runs, [&] { return system(cmd.c_str()) == 0; });
		report("256 MiB by length (nginx)", large / 1e6, "MB/s", lib, curl);

		const zelk_test::test_pki &pki = zelk_test::test_pki::get();
		if (!pki.ok()) {
			fprintf(stderr, "%s\n", pki.error().c_str());
			return 1;
		}
		zelk_test::nginx_server tls(
		        zelk_test::nginx_server::options{20000, pki.localhost.chain, pki.localhost.key});
		if (!tls.ok()) {
			fprintf(stderr, "%s\n", tls.error().c_str());
			return 1;
		}
		if (rename(path.c_str(), (tls.root() + "/large.bin").c_str())) {
			perror("rename");
			return 1;
		}
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "");
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
		zelk_ssl_set_config_string(ZELK_SSL_ALPN, "http/1.1");
		zelk_ssl_set_config_string(ZELK_SSL_SECURE_PROTOCOL, "TLSv1_3");
		std::vector<std::string> tls_urls{tls.url("large.bin")};
		lib = best_of(runs, [&] { return library_fetch(tls_urls) == large; });
		cmd = curl_command(tls_urls, config) + " --http1.1 --tlsv1.3 --cacert '" + pki.root + "'";
		curl = best_of(runs, [&] { return system(cmd.c_str()) == 0; });
		report("256 MiB over HTTPS (nginx)", large / 1e6, "MB/s", lib, curl);
		double http11 = lib;

		// HTTP/2 from nginx
		zelk_test::nginx_server h2(zelk_test::nginx_server::options{20000, pki.localhost.chain,
		                                                            pki.localhost.key, true});
		if (!h2.ok()) {
			fprintf(stderr, "%s\n", h2.error().c_str());
			return 1;
		}
		if (rename((tls.root() + "/large.bin").c_str(), (h2.root() + "/large.bin").c_str())) {
			perror("rename");
			return 1;
		}
		zelk_ssl_deinit(); // the settings take effect at the next set-up
		zelk_ssl_set_config_string(ZELK_SSL_ALPN, "h2,http/1.1");
		std::vector<std::string> h2_large{h2.url("large.bin")};
		lib = best_of(runs, [&] { return library_fetch_h2(h2_large, 1) == large; });
		cmd = curl_command(h2_large, config) + " --http2 --tlsv1.3 --cacert '" + pki.root + "'";
		curl = best_of(runs, [&] { return system(cmd.c_str()) == 0; });
		report("256 MiB over HTTP/2 (nginx)", large / 1e6, "MB/s", lib, curl);
		printf("%-34s HTTP/2 %.2f times the time of HTTP/1.1 over TLS\n", "",
		       http11 > 0 ? lib / http11 : 0);
		remove((h2.root() + "/large.bin").c_str());

		constexpr int files = 10000;
		std::vector<std::string> small;
		for (int i = 0; i < 100; i++)
			h2.put("m" + std::to_string(i) + ".txt", std::string(3584, (char)('a' + i % 26)));
		for (int i = 0; i < files; i++)
			small.push_back(h2.url("m" + std::to_string(i % 100) + ".txt"));
		auto [lib_t, lib_cpu] = best_with_cpu(
		        runs, RUSAGE_SELF, [&] { return library_fetch_h2(small, 30) == files * 3584u; });
		// a parallel curl draws its progress meter even when silent
		cmd = curl_command(small, config) + " --http2 -Z --parallel-max 30 --tlsv1.3 --cacert '" +
		      pki.root + "' 2>/dev/null";
		auto [curl_t, curl_cpu] =
		        best_with_cpu(runs, RUSAGE_CHILDREN, [&] { return system(cmd.c_str()) == 0; });
		std::string h2load = zelk_test::servers_detail::find_binary("h2load");
		double floor_t = -1, floor_cpu = 0;
		if (h2load.empty())
			fprintf(stderr, "h2load not found: install nghttp2-client (scripts/install-deps)\n");
		else {
			// the same paths in turn, on one connection
			std::string list = h2.root() + "/../h2load.urls";
			std::string text;
			for (int i = 0; i < 100; i++)
				text += h2.url("m" + std::to_string(i) + ".txt") + "\n";
			zelk_test::servers_detail::write_file(list, text);
			std::string h2cmd = h2load + " -n 10000 -c 1 -m 30 -i '" + list + "' >/dev/null 2>&1";
			std::tie(floor_t, floor_cpu) = best_with_cpu(
			        runs, RUSAGE_CHILDREN, [&] { return system(h2cmd.c_str()) == 0; });
		}
		report("10,000 x 3.5 KiB over HTTP/2", files, "req/s", lib_t, curl_t);
		if (floor_t > 0 && lib_t > 0)
			printf("%-34s h2load %10.1f req/s   library at %.0f%% of h2load's rate\n", "",
			       files / floor_t, 100 * floor_t / lib_t);
		printf("%-34s CPU per request: library %.1f us, curl %.1f us, h2load %.1f us\n", "",
		       lib_cpu / files * 1e6, curl_cpu / files * 1e6, floor_cpu / files * 1e6);
	}

	// chunked bodies
	struct {
		size_t chunk, body;
		const char *name;
	} chunked[] = {
	        {1, 4u << 20, "chunked, 1 B chunks (4 MiB)"},
	        {100, 64u << 20, "chunked, 100 B chunks (64 MiB)"},
	        {16384, 256u << 20, "chunked, 16 KiB chunks (256 MiB)"},
	};
	for (auto &c : chunked) {
		canned_server server(chunked_response(c.chunk, c.body));
		std::vector<std::string> urls{server.url()};
		size_t expected = c.body / c.chunk * c.chunk;
		double lib = best_of(runs, [&] { return library_fetch(urls) == expected; });
		std::string cmd = curl_command(urls, config);
		double curl = best_of(runs, [&] { return system(cmd.c_str()) == 0; });
		report(c.name, expected / 1e6, "MB/s", lib, curl);
	}

	// many small files over one connection
	{
		constexpr int files = 10000;
		std::vector<std::string> urls;
		for (int i = 0; i < 100; i++)
			nginx.put("s" + std::to_string(i) + ".txt", std::string(200 + i, 's'));
		for (int i = 0; i < files; i++)
			urls.push_back(nginx.url("s" + std::to_string(i % 100) + ".txt"));
		double lib = best_of(runs, [&] { return library_fetch(urls) > 0; });
		std::string cmd = curl_command(urls, config);
		double curl = best_of(runs, [&] { return system(cmd.c_str()) == 0; });
		report("10,000 small files, one connection", files, "req/s", lib, curl);
	}
	return 0;
}
