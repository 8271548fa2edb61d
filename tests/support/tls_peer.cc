/*
 * Loads a certificate chain and key, listens on a loopback port and serves a single TLS connection
 * from a background thread, which runs the caller's script once the handshake succeeds. The
 * constructor finishes all setup before it starts the thread, and the destructor joins the thread
 * before it frees what the thread uses. The two sides meet through atomic flags: the thread sets
 * done_ last, and wait() and server_name() read it before they rely on the outcome.
 */
#include "tls_peer.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk_test
{

tls_peer::tls_peer(const std::string &chain, const std::string &key, script play, const std::string &priority)
    : priority_(priority)
{
	// sent in the file's order, extra certificates included, as a careless or hostile server would
	gnutls_datum_t key_data = {}, chain_data = {};
	gnutls_x509_crt_t *crts = nullptr;
	unsigned n_crts = 0;
	bool loaded = gnutls_certificate_allocate_credentials(&credentials_) == 0 &&
	              gnutls_load_file(chain.c_str(), &chain_data) == 0 &&
	              gnutls_x509_crt_list_import2(&crts, &n_crts, &chain_data, GNUTLS_X509_FMT_PEM, 0) == 0;
	gnutls_free(chain_data.data);
	// Every imported certificate is released here, even after a failure. A ninth one finds pcerts_
	// full, so loaded turns false and the constructor gives up instead of serving a shortened
	// chain.
	for (unsigned i = 0; i < n_crts; i++) {
		if (loaded && n_pcerts_ < sizeof(pcerts_) / sizeof(pcerts_[0]) &&
		    gnutls_pcert_import_x509(&pcerts_[n_pcerts_], crts[i], 0) == 0)
			n_pcerts_++;
		else
			loaded = false;
		gnutls_x509_crt_deinit(crts[i]);
	}
	gnutls_free(crts);
	loaded = loaded && gnutls_load_file(key.c_str(), &key_data) == 0 &&
	         gnutls_privkey_init(&privkey_) == 0 &&
	         gnutls_privkey_import_x509_raw(privkey_, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0) == 0;
	gnutls_free(key_data.data);
	if (!loaded) {
		ADD_FAILURE() << "cannot load " << chain;
		return;
	}
	// The session pointer set in run() leads this captureless callback back to the object. The
	// arrays it hands out stay owned by tls_peer, so they must outlive the session.
	gnutls_certificate_set_retrieve_function2(
	        credentials_,
	        [](gnutls_session_t session, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
	           gnutls_pcert_st **pcert, unsigned *n, gnutls_privkey_t *pkey) {
		        auto *self = static_cast<tls_peer *>(gnutls_session_get_ptr(session));
		        *pcert = self->pcerts_;
		        *n = self->n_pcerts_;
		        *pkey = self->privkey_;
		        return 0;
	        });
	listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
	// The port is left at 0, so the kernel picks a free one and getsockname reads it back for
	// port().
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) ||
	    listen(listen_fd_, 4) || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len)) {
		ADD_FAILURE() << "cannot listen";
		return;
	}
	port_ = ntohs(sa.sin_port);
	thread_ = std::thread(&tls_peer::run, this, std::move(play));
}

tls_peer::~tls_peer()
{
	// Shutting down the listener wakes a thread still waiting for a client; the descriptor is
	// closed only after the join, so its number cannot be reused under the thread.
	if (listen_fd_ >= 0)
		shutdown(listen_fd_, SHUT_RDWR);
	if (thread_.joinable())
		thread_.join();
	if (listen_fd_ >= 0)
		close(listen_fd_);
	if (credentials_)
		gnutls_certificate_free_credentials(credentials_);
	for (unsigned i = 0; i < n_pcerts_; i++)
		gnutls_pcert_deinit(&pcerts_[i]);
	if (privkey_)
		gnutls_privkey_deinit(privkey_);
}

void tls_peer::run(script play)
{
	pollfd p = {listen_fd_, POLLIN, 0};
	int fd = poll(&p, 1, 10000) == 1 ? accept(listen_fd_, nullptr, nullptr) : -1;
	if (fd < 0) {
		done_ = true;
		return;
	}
	timeval tv = {10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	gnutls_session_t session;
	gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
	if (priority_.empty())
		gnutls_set_default_priority(session);
	else
		gnutls_priority_set_direct(session, priority_.c_str(), nullptr);
	gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
	gnutls_session_set_ptr(session, this);
	gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
	gnutls_transport_set_int(session, fd);
	int rc;
	// a blocking socket: an "again" here is the socket's time-out
	do
		rc = gnutls_handshake(session);
	while (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED);
	if (rc == 0) {
		char name[256];
		size_t size = sizeof(name);
		unsigned type;
		if (gnutls_server_name_get(session, name, &size, &type, 0) == 0)
			server_name_.assign(name, size);
		// Set before the script runs, so wait() reports the handshake's success and not how the
		// script fared.
		handshake_ok_ = true;
		play(session, fd);
	}
	gnutls_deinit(session);
	close(fd);
	// Comes after the last write to server_name_, which makes reading that string from the test's
	// thread free of a race.
	done_ = true;
}

bool tls_peer::wait(int ms)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!done_ && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	return done_ && handshake_ok_;
}

std::string tls_peer::server_name() const
{
	return done_ ? server_name_ : "";
}

bool tls_peer::send_all(gnutls_session_t session, const std::string &data)
{
	// One call may take only part of the data: with 16384-byte records, 20000 bytes go out as
	// 16384 and then 3616.
	for (size_t off = 0; off < data.size();) {
		ssize_t n = gnutls_record_send(session, data.data() + off, data.size() - off);
		if (n == GNUTLS_E_INTERRUPTED)
			continue;
		if (n < 0)
			return false;
		off += (size_t)n;
	}
	return true;
}

// n is the total size wanted, counting what data already holds: with 3 bytes present and n = 10,
// at most 7 are read, and later bytes stay in the session. On failure, data keeps what did arrive.
bool tls_peer::recv_all(gnutls_session_t session, std::string &data, size_t n)
{
	char buf[65536];
	while (data.size() < n) {
		ssize_t got = gnutls_record_recv(session, buf, std::min(sizeof(buf), n - data.size()));
		if (got == GNUTLS_E_INTERRUPTED)
			continue;
		if (got <= 0)
			return false;
		data.append(buf, (size_t)got);
	}
	return true;
}

} // namespace zelk_test
