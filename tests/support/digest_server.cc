/*
 * Answers each request on libmicrohttpd's own thread: the handler records the Authorization
 * header, lets the library check the digest, and sends either the body or a new challenge. The
 * test reads the recorded headers from its own thread, so mutex_ guards authorizations_. A failed
 * start leaves daemon_ null and a reason in error_, which the owner has to look at before using
 * the port.
 */
#include "digest_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>

namespace zelk_test
{

namespace
{

// The text is not copied, so it must outlive the response. Queueing takes a reference of its own,
// which is why the creator's can be dropped at once.
MHD_Result queue(MHD_Connection *connection, unsigned code, const char *text)
{
	MHD_Response *response = MHD_create_response_from_buffer(strlen(text), const_cast<char *>(text),
	                                                         MHD_RESPMEM_PERSISTENT);
	MHD_Result rc = MHD_queue_response(connection, code, response);
	MHD_destroy_response(response);
	return rc;
}

} // namespace

int digest_server::handle(void *self_ptr, void *connection_ptr, const char *)
{
	auto self = static_cast<digest_server *>(self_ptr);
	auto connection = static_cast<MHD_Connection *>(connection_ptr);
	const options &opt = self->opt_;
	const char *auth = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization");
	{
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->authorizations_.push_back(auth ? auth : "");
	}
	MHD_DigestAuthAlgorithm algo = opt.sha256 ? MHD_DIGEST_ALG_SHA256 : MHD_DIGEST_ALG_MD5;
	// Stays MHD_NO when there is no digest user name or it is not the configured one, so those
	// requests get a plain challenge.
	int verdict = MHD_NO;
	if (char *user = MHD_digest_auth_get_username(connection)) {
		if (opt.user == user)
			verdict = MHD_digest_auth_check2(connection, opt.realm.c_str(), opt.user.c_str(),
			                                 opt.password.c_str(), 300, algo);
		MHD_free(user);
	}
	if (verdict == MHD_YES)
		return queue(connection, MHD_HTTP_OK, body);

	MHD_Response *response =
	        MHD_create_response_from_buffer(6, const_cast<char *>("denied"), MHD_RESPMEM_PERSISTENT);
	if (opt.offer_basic)
		MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
		                        ("Basic realm=\"" + opt.realm + "\"").c_str());
	// A right answer to an expired nonce is marked stale, which tells the client to repeat with
	// the new nonce rather than give up on the password.
	MHD_Result rc = MHD_queue_auth_fail_response2(connection, opt.realm.c_str(), "0paque", response,
	                                              verdict == MHD_INVALID_NONCE, algo);
	MHD_destroy_response(response);
	return rc;
}

digest_server::digest_server(const options &opt) : opt_(opt)
{
	static char random_seed[16] = "zelk test seed";
	// The port stays 0, so the kernel picks a free one; it is asked for after the start.
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	MHD_AccessHandlerCallback handler = [](void *cls, MHD_Connection *connection, const char *url,
	                                       const char *, const char *, const char *, size_t *,
	                                       void **) -> MHD_Result {
		return (MHD_Result)handle(cls, connection, url);
	};
	daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
	                           handler, this, MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_DIGEST_AUTH_RANDOM,
	                           sizeof(random_seed), random_seed, MHD_OPTION_NONCE_NC_SIZE, 64,
	                           MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
	if (!daemon_) {
		error_ = "libmicrohttpd did not start (install libmicrohttpd-dev: scripts/install-deps)";
		return;
	}
	const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
	port_ = info ? info->port : 0;
	// Without a port no URL can be made, so the daemon is stopped and ok() turns false.
	if (!port_) {
		error_ = "libmicrohttpd did not tell its port";
		MHD_stop_daemon(daemon_);
		daemon_ = nullptr;
	}
}

digest_server::~digest_server()
{
	// Stopping waits for the daemon's thread, so no handler touches the members after this.
	if (daemon_)
		MHD_stop_daemon(daemon_);
}

std::vector<std::string> digest_server::authorizations() const
{
	// The copy is made under the lock, as the handler may be appending.
	std::lock_guard<std::mutex> lock(mutex_);
	return authorizations_;
}

} // namespace zelk_test
