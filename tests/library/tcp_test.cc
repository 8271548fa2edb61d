// test-labels: threads
#include "private.h"

#include "log_capture.h"
#include "scripted_peer.h"
#include "scripted_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using zelk_test::scripted_peer;

// The steady clock keeps the time-out bounds below independent of changes to the system time; the
// result is cut down to whole milliseconds.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
	        .count();
}

// Owns a connection made from the defaults.
struct connection {
	// The record is created before the constructor body runs, so a default that a test wants it to
	// pick up has to be set before this object is built.
	zelk_tcp *tcp = zelk_tcp_init();
	// Gives reads a bound of 5 seconds, so a peer that stays silent makes a test fail instead of
	// hang.
	connection() { zelk_tcp_set_timeout(tcp, 5000); }
	~connection() { zelk_tcp_deinit(&tcp); }

	// Stops at the first result that is zero or negative, so end of stream, time-out and error
	// look alike here. A test that must tell them apart calls zelk_tcp_read itself.
	std::string read_all()
	{
		std::string got;
		char buf[256];
		for (ssize_t n; (n = zelk_tcp_read(tcp, buf, sizeof(buf))) > 0;)
			got.append(buf, n);
		return got;
	}
};

// What the connection's bind list starts with: "family address port", or "" when cleared.
std::string bind_entry(zelk_tcp *tcp)
{
	// Looks at the head of the list only; a null list is how a cleared or rejected bind address
	// shows.
	const struct addrinfo *ai = tcp->bind_addrinfo;
	if (!ai)
		return "";
	char host[1025], service[32];
	getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), service, sizeof(service),
	            NI_NUMERICHOST | NI_NUMERICSERV);
	return std::string(ai->ai_family == AF_INET6 ? "6 " : "4 ") + host + " " + service;
}

// The probe is destroyed on return, so it no longer holds the port when the caller binds to it.
uint16_t free_port(const char *address)
{
	zelk_test::refusing_port probe(address);
	return probe.port();
}

TEST(Tcp, RefusedAddressFallsBackToTheNext)
{
	// The peer comes first because its port number is needed for the refusing one: a connect call
	// takes a single port for every address of the name.
	scripted_peer peer("127.0.0.1");
	zelk_test::refusing_port closed("::1", peer.port());
	// The script covers two connections: the first reads the ping, answers and closes, the second
	// sends at once. It must be complete before start.
	peer.expect("ping\r\n").send("pong").close().send("again").close().start();
	zelk_test::scripted_resolver names;
	// The refusing address has to come first, or the connection would succeed without any
	// fallback.
	names.answer("dual.test", {"::1", "127.0.0.1"});
	zelk_test::log_capture log;
	connection c;

	ASSERT_EQ(zelk_tcp_connect(c.tcp, "dual.test", peer.port()), 0);
	EXPECT_STREQ(zelk_tcp_get_ip(c.tcp), "127.0.0.1");
	// Compares the whole error text, so the failed attempt logs exactly one line and the
	// successful one adds none.
	EXPECT_EQ(log.errors(),
	          "Failed to connect (hostname='dual.test', errno=" + std::to_string(ECONNREFUSED) + ")\n");
	// The result counts formatted bytes: four for the word and two for the line end.
	EXPECT_EQ(zelk_tcp_printf(c.tcp, "%s\r\n", "ping"), 6);
	EXPECT_EQ(c.read_all(), "pong") << "then the end of the stream";

	// the same record connects again, to the peer's next connection
	log.clear();
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "dual.test", peer.port()), 0);
	EXPECT_STREQ(zelk_tcp_get_ip(c.tcp), "127.0.0.1");
	EXPECT_EQ(c.read_all(), "again");
	EXPECT_TRUE(peer.wait());
	EXPECT_EQ(peer.received(), "ping\r\n");
	EXPECT_EQ(peer.connections(), 2);
}

TEST(Tcp, FamilySettings)
{
	// Pins the stored numbers. The unknown value 7 is stored as 0, the same as
	// ZELK_NET_FAMILY_ANY.
	struct {
		int value, stored;
	} cases[] = {{ZELK_NET_FAMILY_IPV4, 1}, {ZELK_NET_FAMILY_IPV6, 2}, {ZELK_NET_FAMILY_ANY, 0}, {7, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// A null record stands for the process-wide defaults, in setters and getters alike.
		zelk_tcp_set_family(nullptr, c.value);
		zelk_tcp_set_preferred_family(nullptr, c.value);
		EXPECT_EQ(zelk_tcp_get_family(nullptr), c.stored);
		EXPECT_EQ(zelk_tcp_get_preferred_family(nullptr), c.stored);
	}

	// new connections resolve only what the defaults allow: the refusing IPv6 address is not tried
	scripted_peer peer("127.0.0.1");
	zelk_test::refusing_port closed("::1", peer.port());
	peer.start();
	zelk_test::scripted_resolver names;
	names.answer("dual.test", {"::1", "127.0.0.1"});
	zelk_test::log_capture log;
	// Must precede the construction of the connection, which takes its family from the defaults.
	zelk_tcp_set_family(nullptr, ZELK_NET_FAMILY_IPV4);
	{
		connection c;
		EXPECT_EQ(zelk_tcp_get_family(c.tcp), ZELK_NET_FAMILY_IPV4);
		EXPECT_EQ(zelk_tcp_connect(c.tcp, "dual.test", peer.port()), 0);
		// An attempt on ::1 would have been refused and logged, so an empty log shows that the
		// address was skipped.
		EXPECT_EQ(log.errors(), "");
	}
	// The defaults outlive this test; left at IPv4 they would change how later tests resolve
	// names.
	zelk_tcp_set_family(nullptr, ZELK_NET_FAMILY_ANY);
	zelk_tcp_set_preferred_family(nullptr, ZELK_NET_FAMILY_ANY);
}

TEST(Tcp, BindAddressForms)
{
	// The brackets keep the colons of an IPv6 address apart from the port. A missing port becomes
	// 0, and a port that is not a number leaves no bind address at all.
	struct {
		const char *text, *expected;
	} cases[] = {
	        {"[::1]:8443", "6 ::1 8443"},
	        {"127.0.0.1", "4 127.0.0.1 0"},
	        {"127.0.0.1:8080", "4 127.0.0.1 8080"},
	        {"127.0.0.1:x", ""},
	        {"[::1]", "6 ::1 0"},
	        {nullptr, ""},
	};
	connection c;
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.text ? cs.text : "NULL");
		// Starting from a valid entry makes an empty result prove that the old address was
		// cleared, not merely that none was set.
		zelk_tcp_set_bind_address(c.tcp, "127.0.0.1:1"); // replaced by each case
		zelk_tcp_set_bind_address(c.tcp, cs.text);
		EXPECT_EQ(bind_entry(c.tcp), cs.expected);
	}
}

TEST(Tcp, ConnectsFromTheBindAddress)
{
	scripted_peer peer("127.0.0.1");
	peer.start();
	// A port chosen in advance can be told from one the system would pick, so the last check shows
	// that the bind took place.
	uint16_t local = free_port("127.0.0.1");
	connection c;
	zelk_tcp_set_bind_address(c.tcp, ("127.0.0.1:" + std::to_string(local)).c_str());
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "127.0.0.1", peer.port()), 0);
	EXPECT_EQ(zelk_tcp_get_local_port(c.tcp), local);
}

TEST(Tcp, BindFailureEndsTheWalk)
{
	scripted_peer peer("127.0.0.1");
	peer.start();
	zelk_test::scripted_resolver names;
	// The same address twice: a walk that went on after the first failure would log a second bind
	// error, and the count of 1 below would not hold.
	names.answer("two.test", {"127.0.0.1", "127.0.0.1"});
	zelk_test::log_capture log;
	connection c;
	// An IPv6 local address cannot be bound to the IPv4 socket that these targets need.
	zelk_tcp_set_bind_address(c.tcp, "[::1]");
	// A bind failure has its own result, distinct from the ZELK_E_CONNECT that a failed connection
	// attempt gives.
	EXPECT_EQ(zelk_tcp_connect(c.tcp, "two.test", peer.port()), ZELK_E_GENERAL);
	EXPECT_EQ(log.count_errors("Failed to bind (hostname='two.test'"), 1);
	EXPECT_EQ(log.count_errors("Failed to connect"), 0);
	EXPECT_EQ(peer.connections(), 0);
}

TEST(Tcp, DefaultBindAddressOutlivesConnections)
{
	scripted_peer peer("127.0.0.1");
	peer.close().start();
	zelk_tcp_set_bind_address(nullptr, "127.0.0.1");
	{
		// This connection ends with its block. If that released the shared address, the next
		// connection would start from freed memory.
		connection first;
		EXPECT_EQ(bind_entry(first.tcp), "4 127.0.0.1 0");
	}
	{
		connection second;
		EXPECT_EQ(bind_entry(second.tcp), "4 127.0.0.1 0");
		EXPECT_EQ(zelk_tcp_connect(second.tcp, "127.0.0.1", peer.port()), 0);
		// a bind address of its own replaces the shared one without releasing it
		zelk_tcp_set_bind_address(second.tcp, "[::1]");
	}
	connection third;
	EXPECT_EQ(bind_entry(third.tcp), "4 127.0.0.1 0");
	// Removes the process-wide default, which connections in later tests would otherwise bind to.
	zelk_tcp_set_bind_address(nullptr, nullptr);
}

TEST(Tcp, ConnectTimeoutMovesOnToTheNextAddress)
{
	// Attempts on this address end by time-out and not by refusal, as the ETIMEDOUT in the
	// expected log shows.
	zelk_test::full_listener stuck("127.0.0.1");
	// A second loopback address lets the peer use the same port number as the stuck listener.
	scripted_peer peer("127.0.0.2", stuck.port());
	peer.start();
	zelk_test::scripted_resolver names;
	names.answer("slow.test", {"127.0.0.1", "127.0.0.2"});
	names.answer("dead.test", {"127.0.0.1"});
	zelk_test::log_capture log;
	connection c;
	zelk_tcp_set_connect_timeout(c.tcp, 300);

	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "slow.test", stuck.port()), 0);
	// The lower bound sits a little under the 300 ms limit to allow for timer rounding; the upper
	// one leaves room for a busy machine.
	EXPECT_GE(elapsed_ms(start), 250);
	EXPECT_LT(elapsed_ms(start), 3000);
	EXPECT_STREQ(zelk_tcp_get_ip(c.tcp), "127.0.0.2");
	EXPECT_EQ(log.errors(),
	          "Failed to connect (hostname='slow.test', errno=" + std::to_string(ETIMEDOUT) + ")\n");

	start = std::chrono::steady_clock::now();
	EXPECT_EQ(zelk_tcp_connect(c.tcp, "dead.test", stuck.port()), ZELK_E_CONNECT);
	EXPECT_GE(elapsed_ms(start), 250);
	EXPECT_EQ(zelk_tcp_get_ip(c.tcp), nullptr);
}

TEST(Tcp, ReadTimeouts)
{
	// A positive time-out is a limit in milliseconds, 0 returns at once and -1 waits as long as
	// needed. In the first two cases max_ms lies below the 1000 ms pause, so a read that waited
	// for the data would be caught.
	struct {
		const char *name;
		int timeout, pause_ms;
		bool data;
		int min_ms, max_ms;
	} cases[] = {
	        {"time-out before the data", 200, 1000, false, 150, 900},
	        {"no wait at all", 0, 1000, false, 0, 500},
	        {"no limit", -1, 300, true, 250, 5000},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.name);
		scripted_peer peer("127.0.0.1");
		peer.pause(cs.pause_ms).send("late").start();
		zelk_test::log_capture log;
		connection c;
		ASSERT_EQ(zelk_tcp_connect(c.tcp, "127.0.0.1", peer.port()), 0);
		// Set after connecting, so that the case's time-out governs the read alone.
		zelk_tcp_set_timeout(c.tcp, cs.timeout);

		char buf[16];
		auto start = std::chrono::steady_clock::now();
		ssize_t n = zelk_tcp_read(c.tcp, buf, sizeof(buf));
		EXPECT_GE(elapsed_ms(start), cs.min_ms);
		EXPECT_LT(elapsed_ms(start), cs.max_ms);
		// Without data the result may be 0 or negative. With data expected, the test on n keeps a
		// failed read's -1 from turning into a huge string length.
		if (cs.data)
			EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "late");
		else
			EXPECT_LE(n, 0);
	}
}

TEST(Tcp, SplitDataArrivesWholeThenEndOfStream)
{
	const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
	scripted_peer peer("::1");
	// Taken as offsets into the 43 bytes, 17 falls right after the status line and 40 inside
	// "hello", so pieces do not line up with the parts of the message.
	peer.send_split(text, {1, 17, 40}).close().start();
	connection c;
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "::1", peer.port()), 0);
	EXPECT_STREQ(zelk_tcp_get_ip(c.tcp), "::1");
	EXPECT_EQ(c.read_all(), text);
	char buf[4];
	// Reading again after the end still gives 0, which shows that read_all stopped at the end of
	// the stream and not at an error.
	EXPECT_EQ(zelk_tcp_read(c.tcp, buf, sizeof(buf)), 0);
}

TEST(Tcp, LargeWriteIsSentWhole)
{
	std::string data(8 << 20, '\0');
	// The pattern shifts by one every 4096 bytes: byte 0 is 0 but byte 4096 is 1. A lost or
	// repeated block therefore shows up in the comparison.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 7 + i / 4096);
	scripted_peer peer("127.0.0.1");
	// The peer delays its reading, so a write larger than the socket buffers has to wait and carry
	// on from where it stopped.
	peer.pause(200).expect_bytes(data.size()).start();
	connection c;
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "127.0.0.1", peer.port()), 0);
	EXPECT_EQ(zelk_tcp_write(c.tcp, data.data(), data.size()), (ssize_t)data.size());
	EXPECT_TRUE(peer.wait());
	// Comparing inside EXPECT_TRUE keeps a failure from printing 8 MiB of data.
	EXPECT_TRUE(peer.received() == data);
	EXPECT_EQ(zelk_tcp_write(c.tcp, data.data(), 0), 0);
}

TEST(Tcp, WriteTimeoutReportsWhatWasSent)
{
	std::string data(64 << 20, 'x');
	scripted_peer peer("127.0.0.1"); // never reads
	peer.pause(10000).start();
	connection c;
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "127.0.0.1", peer.port()), 0);
	zelk_tcp_set_timeout(c.tcp, 200);
	ssize_t n = zelk_tcp_write(c.tcp, data.data(), data.size());
	// A time-out after some progress gives the number of bytes accepted so far, not -1.
	EXPECT_GT(n, 0);
	EXPECT_LT(n, (ssize_t)data.size());
}

TEST(Tcp, WriteToResetPeerFailsWithoutSignal)
{
	scripted_peer peer("127.0.0.1");
	peer.expect("x").reset().start();
	zelk_test::log_capture log;
	connection c;
	ASSERT_EQ(zelk_tcp_connect(c.tcp, "127.0.0.1", peer.port()), 0);
	ASSERT_EQ(zelk_tcp_write(c.tcp, "x", 1), 1);
	// The reset must have been issued before the writes start, or they could all succeed.
	ASSERT_TRUE(peer.wait());

	// the default action of SIGPIPE ends the process; the runner may have it ignored
	auto saved = signal(SIGPIPE, SIG_DFL);
	std::string block(65536, 'y');
	int failures = 0;
	// A write can still succeed before the reset is noticed, hence the repeated attempts; the loop
	// ends at the second failure.
	for (int i = 0; i < 100 && failures < 2; i++) // the reset first, then the broken pipe
		failures += zelk_tcp_write(c.tcp, block.data(), block.size()) == -1;
	// Restored before the checks, since the signal action belongs to the whole process.
	signal(SIGPIPE, saved);
	EXPECT_EQ(failures, 2);
	EXPECT_EQ(log.count_errors("Failed to send "), 2);
	char buf[4];
	EXPECT_LE(zelk_tcp_read(c.tcp, buf, sizeof(buf)), 0);
}

TEST(Tcp, TlsFailureKeepsTheAddressList)
{
	scripted_peer peer("127.0.0.1");
	// The peer takes the first handshake byte and resets, so the TCP connection succeeds and the
	// failure comes from TLS.
	peer.expect_bytes(1).reset().start();
	connection c;
	zelk_tcp_set_ssl(c.tcp, true);
	EXPECT_TRUE(zelk_tcp_get_ssl(c.tcp));
	EXPECT_EQ(zelk_tcp_connect(c.tcp, "127.0.0.1", peer.port()), ZELK_E_CONNECT);
	EXPECT_EQ(c.tcp->sockfd, -1);
	EXPECT_NE(c.tcp->addrinfo, nullptr) << "the walk keeps its list for the next address";
	// no socket, no handshake
	EXPECT_EQ(zelk_tcp_tls_start(c.tcp), ZELK_E_CONNECT);
}

TEST(Tcp, DefaultsAndNullConnections)
{
	zelk_tcp_set_tcp_fastopen(nullptr, true);
	// The setter has no visible effect: the option still reads as off after being switched on.
	EXPECT_FALSE(zelk_tcp_get_tcp_fastopen(nullptr));
	zelk_tcp_set_ssl_hostname(nullptr, "sni.test");
	zelk_tcp_set_tls_false_start(nullptr, true);
	zelk_tcp_set_protocol(nullptr, ZELK_PROTOCOL_HTTP_2);
	{
		connection c;
		EXPECT_STREQ(zelk_tcp_get_ssl_hostname(c.tcp), "sni.test");
		// Compares pointers, not text: the record has its own string, so releasing the default
		// cannot leave it dangling.
		EXPECT_NE(zelk_tcp_get_ssl_hostname(c.tcp), zelk_tcp_get_ssl_hostname(nullptr)) << "a copy";
		EXPECT_TRUE(zelk_tcp_get_tls_false_start(c.tcp));
		EXPECT_EQ(zelk_tcp_get_protocol(c.tcp), ZELK_PROTOCOL_HTTP_2);
		EXPECT_EQ(zelk_tcp_get_timeout(c.tcp), 5000);
		// The 5000 set on the record has not leaked into the defaults.
		EXPECT_EQ(zelk_tcp_get_timeout(nullptr), -1);
	}
	// With a null argument this releases what the defaults own, which is why the host name is null
	// afterwards.
	zelk_tcp_deinit(nullptr);
	EXPECT_EQ(zelk_tcp_get_ssl_hostname(nullptr), nullptr);
	zelk_tcp_set_tls_false_start(nullptr, false);
	zelk_tcp_set_protocol(nullptr, ZELK_PROTOCOL_HTTP_1_1);

	char buf[4];
	EXPECT_EQ(zelk_tcp_connect(nullptr, "127.0.0.1", 80), ZELK_E_INVALID_VALUE);
	// Without a record a read reports 0, like an end of stream, while a write reports -1.
	EXPECT_EQ(zelk_tcp_read(nullptr, buf, sizeof(buf)), 0);
	EXPECT_EQ(zelk_tcp_write(nullptr, "x", 1), -1);
	EXPECT_EQ(zelk_tcp_get_ip(nullptr), nullptr);
	EXPECT_EQ(zelk_tcp_get_local_port(nullptr), 0);
	EXPECT_EQ(zelk_tcp_ready_2_transfer(nullptr, 1), -1);
	zelk_tcp_close(nullptr);
	zelk_tcp *none = nullptr;
	zelk_tcp_deinit(&none);
	EXPECT_EQ(zelk_net_init(), 0);
	EXPECT_EQ(zelk_net_deinit(), 0);
}

TEST(TcpDeathTest, BindInterfaceIsNotSupported)
{
	// This style runs the child from a fresh start of the program, because a plain fork is
	// unreliable once threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The statement runs in the child, and the message is matched against its stderr, so the error
	// logger is pointed there first.
	EXPECT_EXIT(
	        {
		        zelk_logger_set_stream(zelk_get_logger(ZELK_LOGGER_ERROR), stderr);
		        zelk_tcp *tcp = zelk_tcp_init();
		        zelk_tcp_set_bind_interface(tcp, "lo");
		        zelk_tcp_connect(tcp, "127.0.0.1", 9);
	        },
	        testing::ExitedWithCode(1), "Unsupported socket option BINDTODEVICE");
}

TEST(Tcp, UnresolvableName)
{
	zelk_test::scripted_resolver names;
	zelk_test::log_capture log;
	connection c;
	// No answer is scripted for this name. The result equals that of a failed connection, so only
	// the log tells the two apart.
	EXPECT_EQ(zelk_tcp_connect(c.tcp, "nowhere.test", 80), ZELK_E_CONNECT);
	EXPECT_EQ(log.count_errors("Failed to resolve 'nowhere.test'"), 1);
}

} // namespace
