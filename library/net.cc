// TCP connections: the walk over a host's addresses, bind addresses, and reads and writes bounded
// by readiness waits.
#include "private.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelk;

namespace
{

// Opens TCP connections, moves bytes over them with or without TLS, and closes them. Option
// setters given a null connection change the shared defaults, which zelk_tcp_init copies into each
// new record. zelk_tcp_connect resolves the host and tries its stream addresses in list order
// until one connects and, if asked for, completes TLS. Reads and writes then use the read source,
// the TLS session or the bare non-blocking socket, and bound their waits by the record's time-out.
// When an abort check is set, long waits are cut into slices so that it is polled regularly.
zelk_tcp make_defaults()
{
	zelk_tcp tcp = {};
	tcp.sockfd = -1;
	tcp.connect_timeout = -1;
	tcp.timeout = -1;
	return tcp;
}

// What new connections copy; written during start-up only.
zelk_tcp global_tcp = make_defaults();

// A null connection stands for the defaults, so a setter called with null affects records created
// later, not those that already exist.
zelk_tcp *or_defaults(zelk_tcp *tcp)
{
	return tcp ? tcp : &global_tcp;
}

// Unknown values fall back to AF_UNSPEC, which family_to_value reports as ZELK_NET_FAMILY_ANY, so
// a setter and its getter agree.
int value_to_family(int value)
{
	switch (value) {
	case ZELK_NET_FAMILY_IPV4: return AF_INET;
	case ZELK_NET_FAMILY_IPV6: return AF_INET6;
	default: return AF_UNSPEC;
	}
}

int family_to_value(int family)
{
	switch (family) {
	case AF_INET: return ZELK_NET_FAMILY_IPV4;
	case AF_INET6: return ZELK_NET_FAMILY_IPV6;
	default: return ZELK_NET_FAMILY_ANY;
	}
}

void debug_addr(const char *prefix, const struct addrinfo *ai)
{
	// service starts empty because it is printed even when getnameinfo fails.
	char host[1025], service[32] = "";
	int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), service, sizeof(service),
	                     NI_NUMERICHOST | NI_NUMERICSERV);
	if (rc)
		zelk_debug_printf("%s ???:%s (%s)...\n", prefix, service, gai_strerror(rc));
	else if (ai->ai_family == AF_INET6)
		zelk_debug_printf("%s [%s]:%s...\n", prefix, host, service);
	else
		zelk_debug_printf("%s %s:%s...\n", prefix, host, service);
}

// Prints the current errno, so a caller holding its error in a variable has to store it there
// first, as zelk_tcp_connect does after connect_within.
void report(const char *text, const char *host)
{
	zelk_error_printf("%s (hostname='%s', errno=%d)\n", text, host ? host : "", errno);
}

// A failed option is only logged and the connection goes on. TCP_NODELAY turns off Nagle's
// algorithm, so small writes are not held back until earlier data is acknowledged.
void set_options(int fd)
{
	int on = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)))
		zelk_error_printf(_("Failed to set socket option REUSEADDR\n"));
	on = 1;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)))
		zelk_error_printf(_("Failed to set socket option NODELAY\n"));
}

bool is_aborted(const zelk_tcp *tcp)
{
	return tcp->abort_check && tcp->abort_check(tcp->abort_ctx);
}

// The steady clock keeps the waits right when the system time is changed.
int64_t since_ms(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
	        .count();
}

// timed_out also covers a failed poll or a socket with only an error condition; a caller that
// needs the cause must ask the socket, as connect_within does.
enum class wait_result { ready, timed_out, aborted };

// Waits up to timeout ms (-1 without limit, 0 not at all) until fd is ready for mode. With an
// abort check the wait runs in slices and looks at it between them. An error or hang-up alone
// counts as not ready, as for zelk_ready_2_transfer.
wait_result wait_for(const zelk_tcp *tcp, int fd, int mode, int timeout)
{
	if (!tcp->abort_check)
		return zelk_ready_2_transfer(fd, timeout, mode) > 0 ? wait_result::ready
		                                                    : wait_result::timed_out;
	short events =
	        (short)(((mode & ZELK_IO_READABLE) ? POLLIN : 0) | ((mode & ZELK_IO_WRITABLE) ? POLLOUT : 0));
	auto start = std::chrono::steady_clock::now();
	for (;;) {
		// Checked before each poll, so a pending abort wins even when the socket is already ready.
		if (is_aborted(tcp))
			return wait_result::aborted;
		int slice = zelk_tcp_abort_slice_ms;
		// The rest of the time is taken anew from the start: with slices of 100 ms, a time-out of
		// 250 polls for about 100, 100 and 50 ms. The lower bound of 0 matters because poll takes
		// a negative value as no limit.
		if (timeout >= 0)
			slice = (int)std::clamp<int64_t>(timeout - since_ms(start), 0, slice);
		struct pollfd pfd = {fd, events, 0};
		int rc = poll(&pfd, 1, slice);
		if (rc > 0)
			return (pfd.revents & events) ? wait_result::ready : wait_result::timed_out;
		// An interrupted poll falls through to the time check and goes round again, without
		// extending the total wait.
		if (rc < 0 && errno != EINTR)
			return wait_result::timed_out;
		// A last look at the abort check reports an abort that came during the final slice as
		// such.
		if (timeout >= 0 && since_ms(start) >= timeout)
			return is_aborted(tcp) ? wait_result::aborted : wait_result::timed_out;
	}
}

// A TLS read that waits at most the connection's time-out; in slices when an abort may end it.
ssize_t tls_read(zelk_tcp *tcp, char *buf, size_t count)
{
	if (!tcp->abort_check || tcp->timeout == 0)
		return zelk_ssl_read_timeout(tcp->ssl_session, buf, count, tcp->timeout);
	auto start = std::chrono::steady_clock::now();
	for (;;) {
		int slice = zelk_tcp_abort_slice_ms;
		// The lower bound is 1 because a remainder that has just run out could be 0 or negative,
		// and those values stand for no wait and no limit.
		if (tcp->timeout > 0)
			slice = (int)std::clamp<int64_t>(tcp->timeout - since_ms(start), 1, slice);
		ssize_t n = zelk_ssl_read_timeout(tcp->ssl_session, buf, count, slice);
		// a 0 after the peer's close-notify is the end, not a slice that ran out
		if (n != 0 || zelk_ssl_stream_ended(tcp->ssl_session))
			return n;
		// Time-out and abort both give 0, like the end of the stream; zelk_tcp_stream_ended is
		// what tells them apart.
		if (is_aborted(tcp) || (tcp->timeout > 0 && since_ms(start) >= tcp->timeout))
			return 0;
	}
}

// Connects the non-blocking socket within timeout ms (0 or less: no limit); 0 or an errno value.
int connect_within(const zelk_tcp *tcp, int fd, const struct addrinfo *ai, int timeout)
{
	if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
		return 0;
	if (errno != EINPROGRESS && errno != EAGAIN)
		return errno;
	// A time-out of 0 has to become -1 here, since wait_for takes 0 as not waiting at all.
	wait_result waited = wait_for(tcp, fd, ZELK_IO_WRITABLE, timeout > 0 ? timeout : -1);
	if (waited == wait_result::aborted)
		return ECANCELED;
	bool ready = waited == wait_result::ready;
	// a refused connect may wake the wait with only an error condition: SO_ERROR tells
	int err = 0;
	socklen_t len = sizeof(err);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len))
		return errno;
	if (err)
		return err;
	// No error is pending, so a socket that is not writable was still connecting when the time ran
	// out.
	return ready ? 0 : ETIMEDOUT;
}

// Releases socket and TLS session but keeps the address list, for the next address.
void close_transport(zelk_tcp *tcp)
{
	// The session is closed while its descriptor is still open; afterwards the number could
	// already belong to another file.
	zelk_tcp_tls_stop(tcp);
	if (tcp->sockfd != -1) {
		close(tcp->sockfd);
		// With -1 stored, a second call does not close a descriptor number that has since been
		// reused.
		tcp->sockfd = -1;
	}
}

// Drops the bind list: frees it when this record owns it, else only forgets the shared one.
void release_bind_address(zelk_tcp *tcp)
{
	// Records from zelk_tcp_init share the list of the defaults with the flag off; freeing it
	// through one of them would leave the others with a dangling pointer.
	if (tcp == &global_tcp || tcp->own_bind_addrinfo)
		zelk_dns_freeaddrinfo(tcp->dns, &tcp->bind_addrinfo);
	tcp->bind_addrinfo = nullptr;
	tcp->own_bind_addrinfo = false;
}

} // namespace

// The same resolver is later handed the address lists to free, so set it before a bind address or
// connection makes the record hold one.
void zelk_tcp_set_dns(zelk_tcp *tcp, zelk_dns *dns)
{
	or_defaults(tcp)->dns = dns;
}
void zelk_tcp_set_tcp_fastopen(zelk_tcp *, bool) {}
bool zelk_tcp_get_tcp_fastopen(zelk_tcp *tcp)
{
	return or_defaults(tcp)->tcp_fastopen;
}
void zelk_tcp_set_tls_false_start(zelk_tcp *tcp, bool on)
{
	or_defaults(tcp)->tls_false_start = on;
}
bool zelk_tcp_get_tls_false_start(zelk_tcp *tcp)
{
	return or_defaults(tcp)->tls_false_start;
}
void zelk_tcp_set_protocol(zelk_tcp *tcp, int protocol)
{
	or_defaults(tcp)->protocol = protocol;
}
int zelk_tcp_get_protocol(zelk_tcp *tcp)
{
	return or_defaults(tcp)->protocol;
}
void zelk_tcp_set_family(zelk_tcp *tcp, int family)
{
	or_defaults(tcp)->family = value_to_family(family);
}
int zelk_tcp_get_family(zelk_tcp *tcp)
{
	return family_to_value(or_defaults(tcp)->family);
}

void zelk_tcp_set_preferred_family(zelk_tcp *tcp, int family)
{
	or_defaults(tcp)->preferred_family = value_to_family(family);
}

int zelk_tcp_get_preferred_family(zelk_tcp *tcp)
{
	return family_to_value(or_defaults(tcp)->preferred_family);
}
void zelk_tcp_set_connect_timeout(zelk_tcp *tcp, int timeout)
{
	or_defaults(tcp)->connect_timeout = timeout;
}
// In milliseconds: 0 does not wait and a negative value waits without limit. The connect time-out
// differs, as there 0 also means no limit.
void zelk_tcp_set_timeout(zelk_tcp *tcp, int timeout)
{
	or_defaults(tcp)->timeout = timeout;
}
int zelk_tcp_get_timeout(zelk_tcp *tcp)
{
	return or_defaults(tcp)->timeout;
}

// Only the pointer is kept, so the string must outlive this record and, when set on the defaults,
// the records copied from them.
void zelk_tcp_set_bind_interface(zelk_tcp *tcp, const char *bind_interface)
{
	or_defaults(tcp)->bind_interface = bind_interface;
}

void zelk_tcp_set_ssl(zelk_tcp *tcp, bool on)
{
	or_defaults(tcp)->ssl = on;
}
bool zelk_tcp_get_ssl(zelk_tcp *tcp)
{
	return or_defaults(tcp)->ssl;
}

// The old name is freed before the new one is copied, so hostname must not be the pointer
// zelk_tcp_get_ssl_hostname returned for this record.
void zelk_tcp_set_ssl_hostname(zelk_tcp *tcp, const char *hostname)
{
	tcp = or_defaults(tcp);
	xfree(tcp->ssl_hostname);
	tcp->ssl_hostname = zelk_strdup(hostname);
}

const char *zelk_tcp_get_ssl_hostname(zelk_tcp *tcp)
{
	return or_defaults(tcp)->ssl_hostname;
}
// Null does not mean the defaults here. The text belongs to the record and survives
// zelk_tcp_close, until the next connect or zelk_tcp_deinit.
const char *zelk_tcp_get_ip(zelk_tcp *tcp)
{
	return tcp ? tcp->ip : nullptr;
}

int zelk_tcp_get_hpkp(zelk_tcp *tcp)
{
	return tcp ? tcp->hpkp : 0;
}

// Asks the kernel for the socket's own address, which also works when the port was chosen by the
// system. 0 means there is no connection or the lookup failed.
int zelk_tcp_get_local_port(zelk_tcp *tcp)
{
	if (!tcp)
		return 0;
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	char service[32];
	if (getsockname(tcp->sockfd, reinterpret_cast<struct sockaddr *>(&addr), &len) ||
	    getnameinfo(reinterpret_cast<struct sockaddr *>(&addr), len, nullptr, 0, service, sizeof(service),
	                NI_NUMERICSERV))
		return 0;
	return atoi(service);
}

int zelk_tcp_ready_2_transfer(zelk_tcp *tcp, int flags)
{
	return tcp ? zelk_ready_2_transfer(tcp->sockfd, tcp->timeout, flags) : -1;
}

// Takes "host", "host:port" or "[address]:port"; null just drops the present list. "[::1]:8080"
// gives host "::1" and port 8080. An IPv6 address needs the brackets, since without them the host
// ends at the first colon.
void zelk_tcp_set_bind_address(zelk_tcp *tcp, const char *bind_address)
{
	tcp = or_defaults(tcp);
	release_bind_address(tcp);
	if (!bind_address)
		return;

	const char *host = bind_address, *host_end, *rest;
	if (*bind_address == '[') {
		host++;
		const char *bracket = strrchr(host, ']');
		host_end = bracket ? bracket : host + strlen(host);
		rest = bracket ? bracket + 1 : host_end;
	} else {
		host_end = strchrnul(host, ':');
		rest = host_end;
	}

	// Port 0 leaves the choice of the local port to the system.
	uint16_t port = 0;
	if (*rest == ':') {
		char digits[6];
		zelk_strlcpy(digits, rest + 1, sizeof(digits));
		// Text after the colon that does not start with a digit ends the call with no bind address
		// at all, as the old list is already gone.
		if (!ascii_isdigit(digits[0]))
			return;
		port = (uint16_t)atoi(digits);
	}

	char storage[256];
	auto name = static_cast<char *>(zelk_strmemcpy_a(storage, sizeof(storage), host, host_end - host));
	if (!name)
		return;
	// Family and preferred family are read now, so setting them later does not change an address
	// already resolved.
	tcp->bind_addrinfo = zelk_dns_resolve(tcp->dns, name, port, tcp->family, tcp->preferred_family);
	// The flag stays false for the defaults, whose ownership release_bind_address recognises by
	// their address.
	tcp->own_bind_addrinfo = tcp != &global_tcp;
	if (name != storage)
		zelk_free(name);
}

// The copy is shallow: the host name is duplicated because every record frees its own, while the
// bind list stays shared and is valid only as long as the defaults keep it.
zelk_tcp *zelk_tcp_init(void)
{
	auto tcp = static_cast<zelk_tcp *>(zelk_malloc(sizeof(zelk_tcp)));
	if (!tcp)
		return nullptr;
	*tcp = global_tcp;
	tcp->own_bind_addrinfo = false;
	tcp->ssl_hostname = zelk_strdup(global_tcp.ssl_hostname);
	if (global_tcp.ssl_hostname && !tcp->ssl_hostname) {
		zelk_free(tcp);
		return nullptr;
	}
	return tcp;
}

// A null argument frees the TLS host name of the defaults; otherwise the connection is closed and
// the record freed with all it owns.
void zelk_tcp_deinit(zelk_tcp **tcp)
{
	if (!tcp) {
		xfree(global_tcp.ssl_hostname);
		return;
	}
	if (!*tcp)
		return;
	zelk_tcp_close(*tcp);
	release_bind_address(*tcp);
	xfree((*tcp)->ssl_hostname);
	xfree((*tcp)->ip);
	xfree(*tcp);
}

int zelk_tcp_connect(zelk_tcp *tcp, const char *host, uint16_t port)
{
	if (!tcp)
		return ZELK_E_INVALID_VALUE;
	// Closing first lets a record be reused: the old socket and address list are released before
	// their fields are overwritten.
	zelk_tcp_close(tcp);
	xfree(tcp->ip);

	tcp->addrinfo = zelk_dns_resolve(tcp->dns, host, port, tcp->family, tcp->preferred_family);
	tcp->remote_port = port;
	if (!tcp->addrinfo)
		return ZELK_E_CONNECT;

	bool debug = zelk_logger_is_active(zelk_get_logger(ZELK_LOGGER_DEBUG));
	const struct addrinfo *connected = nullptr;
	// This value is returned when the list holds no stream address.
	int rc = ZELK_E_GENERAL;
	for (const struct addrinfo *ai = tcp->addrinfo; ai && !connected; ai = ai->ai_next) {
		if (ai->ai_socktype != SOCK_STREAM)
			continue;
		if (is_aborted(tcp)) {
			rc = ZELK_E_CONNECT;
			break;
		}
		if (debug)
			debug_addr("trying", ai);

		int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
		if (fd == -1) {
			report(_("Failed to create socket"), host);
			rc = ZELK_E_GENERAL;
			continue;
		}
		set_options(fd);
		if (tcp->bind_interface)
			zelk_error_printf_exit(_("Unsupported socket option BINDTODEVICE\n"));
		// non-blocking from the start, so that the connect can be bounded by the time-out
		int on = 1;
		if (ioctl(fd, FIONBIO, &on))
			zelk_error_printf_exit(_("Failed to set socket to non-blocking\n"));

		if (tcp->bind_addrinfo) {
			if (debug)
				debug_addr("binding to", tcp->bind_addrinfo);
			// A bind failure ends the whole call instead of moving to the next address. Only the
			// first entry of the bind list is tried, and the resolved list stays with the record
			// until the next close.
			if (bind(fd, tcp->bind_addrinfo->ai_addr, tcp->bind_addrinfo->ai_addrlen)) {
				report(_("Failed to bind"), host);
				close(fd);
				return ZELK_E_GENERAL;
			}
		}

		if (int err = connect_within(tcp, fd, ai, tcp->connect_timeout)) {
			errno = err;
			report(_("Failed to connect"), host);
			rc = ZELK_E_CONNECT;
			close(fd);
			continue;
		}
		// Stored before zelk_ssl_open, which gets only the record. Until here the descriptor is
		// local and each failure path closes it itself.
		tcp->sockfd = fd;

		if (!tcp->ssl) {
			connected = ai;
			break;
		}
		rc = zelk_ssl_open(tcp);
		if (rc == 0) {
			connected = ai;
			break;
		}
		// A certificate failure is final and no further address is tried; after other TLS errors
		// the loop goes on.
		if (rc == ZELK_E_CERTIFICATE) {
			zelk_tcp_close(tcp);
			return rc;
		}
		// Must not be zelk_tcp_close, which would free the list that ai is still walking.
		close_transport(tcp);
	}
	if (!connected)
		return rc;

	char ip[1025];
	// If this fails the connection still counts as made, only without an ip text.
	if (getnameinfo(connected->ai_addr, connected->ai_addrlen, ip, sizeof(ip), nullptr, 0,
	                NI_NUMERICHOST | NI_NUMERICSERV) == 0)
		tcp->ip = zelk_strdup(ip);
	tcp->host = zelk_strdup(host);
	return 0;
}

int zelk_tcp_tls_start(zelk_tcp *tcp)
{
	return zelk_ssl_open(tcp);
}

void zelk_tcp_tls_stop(zelk_tcp *tcp)
{
	if (tcp)
		zelk_ssl_close(&tcp->ssl_session);
}

// Options, bind list and ip text stay, so the record can connect again.
void zelk_tcp_close(zelk_tcp *tcp)
{
	if (!tcp)
		return;
	close_transport(tcp);
	zelk_dns_freeaddrinfo(tcp->dns, &tcp->addrinfo);
	xfree(tcp->host);
}

ssize_t zelk_tcp_read(zelk_tcp *tcp, char *buf, size_t count)
{
	if (!tcp || !buf || is_aborted(tcp))
		return 0;
	// A count of 0 is not passed on, because a call with no buffer and count 0 is how
	// zelk_tcp_stream_ended asks the source whether it has ended.
	if (tcp->read_source)
		return count ? tcp->read_source(tcp->read_source_ctx, buf, count) : 0;
	ssize_t n;
	if (tcp->ssl_session)
		n = tls_read(tcp, buf, count);
	else {
		if (tcp->timeout &&
		    wait_for(tcp, tcp->sockfd, ZELK_IO_READABLE, tcp->timeout) != wait_result::ready)
			return 0;
		n = recv(tcp->sockfd, buf, count, 0);
	}
	if (n < 0)
		zelk_error_printf(_("Failed to read %zu bytes (hostname='%s', ip=%s, errno=%d)\n"), count,
		                  tcp->host ? tcp->host : "", tcp->ip ? tcp->ip : "", errno);
	return n;
}

// Returns the bytes sent, fewer than count after a time-out or abort, or -1 on an error even if
// part had gone out.
ssize_t zelk_tcp_write(zelk_tcp *tcp, const char *buf, size_t count)
{
	if (!tcp || !buf)
		return -1;
	size_t total = 0;

	if (tcp->ssl_session) {
		// Moves forward with each successful write, so the time-out limits a stall and not the
		// whole transfer.
		int64_t since = tcp->timeout > 0 ? zelk_get_timemillis() : 0;
		while (total < count && !is_aborted(tcp)) {
			// slices, so that an abort is seen; the loop keeps the whole time-out
			int wait = tcp->timeout;
			if (tcp->abort_check && wait != 0)
				wait = wait < 0 ? zelk_tcp_abort_slice_ms
				                : std::min(wait, zelk_tcp_abort_slice_ms);
			ssize_t n =
			        zelk_ssl_write_timeout(tcp->ssl_session, buf + total, count - total, wait);
			if (n < 0)
				return -1;
			// With a time-out of 10000, a 0 arriving 9960 ms after the last progress ends the
			// loop, as 9960 is not below 9950.
			if (n > 0) {
				total += n;
				if (tcp->timeout > 0)
					since = zelk_get_timemillis();
			} else if (tcp->timeout == 0 ||
			           (tcp->timeout > 0 && zelk_get_timemillis() - since >= tcp->timeout - 50))
				break; // a 0 also means "not yet"; the waits end up to 50 ms early
		}
		return total;
	}

	while (total < count && !is_aborted(tcp)) {
		// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
		// SIGPIPE that could end the process.
		ssize_t n = send(tcp->sockfd, buf + total, count - total, MSG_NOSIGNAL);
		if (n >= 0) {
			total += n;
			continue;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS) {
			// what went out already is reported, so that a caller never sends it twice
			if (tcp->timeout == 0 ||
			    wait_for(tcp, tcp->sockfd, ZELK_IO_WRITABLE, tcp->timeout) != wait_result::ready)
				break;
			continue;
		}
		zelk_error_printf(_("Failed to send %zu bytes (hostname='%s', ip=%s, errno=%d)\n"),
		                  count - total, tcp->host ? tcp->host : "", tcp->ip ? tcp->ip : "", errno);
		return -1;
	}
	return total;
}

int zelk_tcp_stream_ended(zelk_tcp *tcp)
{
	if (!tcp)
		return 0;
	if (tcp->read_source)
		return tcp->read_source(tcp->read_source_ctx, nullptr, 0) == 0;
	if (tcp->ssl_session)
		return zelk_ssl_stream_ended(tcp->ssl_session);
	char c;
	// Peeks without waiting or consuming: 0 means the peer has closed, while a waiting byte (1) or
	// nothing yet (-1) is no end.
	return tcp->sockfd >= 0 && recv(tcp->sockfd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ssize_t zelk_tcp_vprintf(zelk_tcp *tcp, const char *fmt, va_list args)
{
	char storage[4096];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_buffer_vprintf(&buf, fmt, args);
	if (buf.alloc_failed) {
		zelk_buffer_deinit(&buf);
		return -1;
	}
	ssize_t n = zelk_tcp_write(tcp, buf.data, buf.length);
	// Kept because the buffer is released before the comparison below.
	size_t length = buf.length;
	if (n > 0)
		zelk_debug_write(buf.data, n);
	zelk_buffer_deinit(&buf);
	if (n > 0 && (size_t)n != length)
		zelk_error_printf("%s: internal error: length mismatch %zu != %zd\n", "zelk_tcp_vprintf",
		                  length, n);
	return n;
}

ssize_t zelk_tcp_printf(zelk_tcp *tcp, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t n = zelk_tcp_vprintf(tcp, fmt, args);
	va_end(args);
	return n;
}

int zelk_net_init(void)
{
	return 0;
}
int zelk_net_deinit(void)
{
	return 0;
}
