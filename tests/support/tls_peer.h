// A TLS server on 127.0.0.1 in a thread of its own, for what real servers do not do on cue:
// renegotiate, reset, close without close-notify, stall after the handshake. It accepts one
// connection, completes the handshake with the given certificates and hands the session to the
// test's script. The socket is blocking with 10 s time-outs, so every step is bounded; the
// destructor closes the listener and joins the thread.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zelk_test
{

class tls_peer
{
      public:
	// fd is the connection's socket, for a reset or a bare close.
	using script = std::function<void(gnutls_session_t session, int fd)>;

	// priority "" takes GnuTLS's default.
	tls_peer(const std::string &chain, const std::string &key, script play,
	         const std::string &priority = "");
	~tls_peer();
	tls_peer(const tls_peer &) = delete;
	tls_peer &operator=(const tls_peer &) = delete;

	uint16_t port() const { return port_; }
	// Waits until the script has ended; false when the handshake failed or ms passed first.
	bool wait(int ms = 10000);
	// The server name the client sent, "" for none.
	std::string server_name() const;

	// Whole sends and receives on the server's side; false on failure.
	static bool send_all(gnutls_session_t session, const std::string &data);
	static bool recv_all(gnutls_session_t session, std::string &data, size_t n);

      private:
	void run(script play);

	gnutls_certificate_credentials_t credentials_ = nullptr;
	// the chain as the file has it, unsorted, handed out by a retrieve callback (loading it into
	// the credentials would sort it and drop what does not belong)
	gnutls_pcert_st pcerts_[8] = {};
	unsigned n_pcerts_ = 0;
	gnutls_privkey_t privkey_ = nullptr;
	std::string priority_;
	int listen_fd_ = -1;
	uint16_t port_ = 0;
	std::thread thread_;
	std::atomic<bool> done_{false}, handshake_ok_{false};
	std::string server_name_;
};

} // namespace zelk_test
