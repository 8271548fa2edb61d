// A small test PKI made by certtool on first use (ECDSA keys, so it takes a moment only): a root
// CA, an intermediate CA below it and leaves below the intermediate for localhost, for the
// address 127.0.0.1, for a wrong name and one that expired long ago, a self-signed localhost
// certificate and a client certificate below the root. Server chains hold the leaf and the
// intermediate; deep is a localhost leaf below a second intermediate (sub_intermediate, below
// the first), and its chain holds all three. The files live in a temporary directory for the rest of the
// process.
//
// A missing certtool is an error (ok() false, error() saying what to install), never a skip.
//
// Header only, so that benchmark programs can use it without the test support library.
#pragma once

#include "http_servers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelk_test
{

class test_pki
{
      public:
	struct leaf {
		std::string cert, key, chain; // chain: the leaf followed by the intermediate
	};

	// The process's PKI, made on the first call.
	static const test_pki &get()
	{
		static test_pki pki;
		return pki;
	}

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	const std::string &dir() const { return dir_.path(); }

	std::string root, intermediate, sub_intermediate;
	leaf localhost, ip, wrong_name, expired, self_signed, client, deep;

	std::string intermediate_key() const { return key_path("intermediate"); }

	// A command's standard output, "" when it fails.
	static std::string output_of(const std::string &cmd)
	{
		std::string out;
		FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
		if (!f)
			return "";
		char buf[512];
		for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
			out.append(buf, n);
		return pclose(f) == 0 ? out : "";
	}

	// The Base64 SHA-256 pin of the certificate's public key, as a Public-Key-Pins header or
	// an HPKP file holds it; "" on failure.
	std::string pin(const std::string &cert) const
	{
		std::string info = output_of(certtool_ + " --certificate-info --infile=" + cert);
		auto at = info.find("pin-sha256:");
		if (at == std::string::npos)
			return "";
		at += 11;
		return info.substr(at, info.find_first_of("\r\n", at) - at);
	}

	// The certificate's serial number in hex, as openssl's index files hold it.
	static std::string serial(const std::string &cert)
	{
		std::string s = output_of("openssl x509 -noout -serial -in " + cert);
		auto eq = s.find('=');
		if (eq == std::string::npos)
			return "";
		s = s.substr(eq + 1);
		s.erase(s.find_last_not_of("\r\n") + 1);
		return s;
	}

      private:
	test_pki()
	{
		std::string certtool = servers_detail::find_binary("certtool");
		if (certtool.empty()) {
			error_ = "certtool not found: install gnutls-bin (scripts/install-deps)";
			return;
		}
		if (dir_.path().empty()) {
			error_ = "cannot make a temporary directory";
			return;
		}
		certtool_ = certtool;
		const std::string ca = "ca\ncert_signing_key\ncrl_signing_key\nexpiration_days = 3650\n";
		const std::string server =
		        "tls_www_server\nsigning_key\nencryption_key\nexpiration_days = 3650\n";
		root = dir() + "/root.pem";
		intermediate = dir() + "/intermediate.pem";
		ok_ = self_sign("root", "cn = \"zelk test root\"\n" + ca, root) &&
		      sign("intermediate", "cn = \"zelk test intermediate\"\n" + ca, intermediate, "root") &&
		      make_leaf(localhost, "localhost", "cn = localhost\ndns_name = localhost\n" + server) &&
		      make_leaf(ip, "ip", "cn = 127.0.0.1\nip_address = 127.0.0.1\n" + server) &&
		      make_leaf(wrong_name, "wrong-name",
		                "cn = wrong.example\ndns_name = wrong.example\n" + server) &&
		      make_leaf(expired, "expired",
		                "cn = localhost\ndns_name = localhost\ntls_www_server\nsigning_key\n"
		                "activation_date = \"2001-01-01 00:00:00\"\n"
		                "expiration_date = \"2002-01-01 00:00:00\"\n") &&
		      make_self_signed() && make_client() && make_deep(server);
		if (!ok_ && error_.empty())
			error_ = "certtool failed; its output:\n" +
			         servers_detail::read_file(dir() + "/certtool.log");
	}

	bool run(const std::string &args)
	{
		std::string cmd = certtool_ + " " + args + " >>" + dir() + "/certtool.log 2>&1";
		return std::system(cmd.c_str()) == 0;
	}

	std::string key_path(const std::string &name) const { return dir() + "/" + name + "-key.pem"; }

	bool new_key(const std::string &name)
	{
		return run("--generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile=" +
		           key_path(name));
	}

	bool self_sign(const std::string &name, const std::string &tmpl, const std::string &out)
	{
		std::string t = dir() + "/" + name + ".tmpl";
		return servers_detail::write_file(t, tmpl) && new_key(name) &&
		       run("--generate-self-signed --load-privkey=" + key_path(name) + " --template=" + t +
		           " --outfile=" + out);
	}

	bool sign(const std::string &name, const std::string &tmpl, const std::string &out,
	          const std::string &ca)
	{
		std::string t = dir() + "/" + name + ".tmpl";
		return servers_detail::write_file(t, tmpl) && new_key(name) &&
		       run("--generate-certificate --load-privkey=" + key_path(name) +
		           " --load-ca-certificate=" + dir() + "/" + ca + ".pem --load-ca-privkey=" +
		           key_path(ca) + " --template=" + t + " --outfile=" + out);
	}

	bool make_leaf(leaf &l, const std::string &name, const std::string &tmpl)
	{
		l.cert = dir() + "/" + name + ".pem";
		l.key = key_path(name);
		l.chain = dir() + "/" + name + "-chain.pem";
		return sign(name, tmpl, l.cert, "intermediate") &&
		       servers_detail::write_file(l.chain, servers_detail::read_file(l.cert) +
		                                                   servers_detail::read_file(intermediate));
	}

	bool make_self_signed()
	{
		self_signed.cert = self_signed.chain = dir() + "/self-signed.pem";
		self_signed.key = key_path("self-signed");
		return self_sign("self-signed",
		                 "cn = localhost\ndns_name = localhost\ntls_www_server\nsigning_key\n"
		                 "expiration_days = 3650\n",
		                 self_signed.cert);
	}

	bool make_client()
	{
		client.cert = client.chain = dir() + "/client.pem";
		client.key = key_path("client");
		return sign(
		        "client",
		        "cn = \"zelk test client\"\ntls_www_client\nsigning_key\nexpiration_days = 3650\n",
		        client.cert, "root");
	}

	bool make_deep(const std::string &server)
	{
		sub_intermediate = dir() + "/sub-intermediate.pem";
		deep.cert = dir() + "/deep.pem";
		deep.key = key_path("deep");
		deep.chain = dir() + "/deep-chain.pem";
		return sign("sub-intermediate",
		            "cn = \"zelk test sub-intermediate\"\nca\ncert_signing_key\ncrl_signing_key\n"
		            "expiration_days = 3650\n",
		            sub_intermediate, "intermediate") &&
		       sign("deep", "cn = localhost\ndns_name = localhost\n" + server, deep.cert,
		            "sub-intermediate") &&
		       servers_detail::write_file(deep.chain,
		                                  servers_detail::read_file(deep.cert) +
		                                          servers_detail::read_file(sub_intermediate) +
		                                          servers_detail::read_file(intermediate));
	}

	scratch_dir dir_;
	std::string certtool_, error_;
	bool ok_ = false;
};

// OCSP answers for a leaf below the PKI's intermediate, signed by the intermediate: an openssl
// responder on a free loopback port, or a DER answer file (for stapling). The leaf is listed as
// good or revoked; a missing openssl is an error (ok() false), never a skip.
class ocsp_responder
{
      public:
	ocsp_responder(const test_pki &pki, const std::string &leaf, bool revoked) : pki_(pki)
	{
		openssl_ = servers_detail::find_binary("openssl");
		if (openssl_.empty()) {
			error_ = "openssl not found: install openssl (scripts/install-deps)";
			return;
		}
		std::string serial = test_pki::serial(leaf);
		if (serial.empty() || dir_.path().empty()) {
			error_ = "cannot read the serial of " + leaf;
			return;
		}
		leaf_ = leaf;
		index_ = dir_.path() + "/index.txt";
		std::string row = revoked ? "R\t301231000000Z\t201231000000Z\t" : "V\t301231000000Z\t\t";
		ok_ = servers_detail::write_file(index_, row + serial + "\tunknown\t/CN=localhost\n") &&
		      servers_detail::write_file(index_ + ".attr", "unique_subject = no\n");
		if (!ok_)
			error_ = "cannot write the OCSP index";
	}

	// Starts the responder; url() is where it answers. A connection that closes without a
	// request leaves openssl's responder stuck, so readiness is read from its log rather than
	// probed.
	bool serve()
	{
		if (!ok_)
			return false;
		ok_ = false;
		std::string log = dir_.path() + "/responder.log";
		for (int attempt = 0; attempt < 3 && !ok_; attempt++) {
			port_ = servers_detail::free_port();
			if (!port_ || !process_.start(argv_for_port(port_), log))
				break;
			auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (!ok_ && process_.running() && std::chrono::steady_clock::now() < until) {
				ok_ = servers_detail::read_file(log).find("waiting for OCSP client") !=
				      std::string::npos;
				if (!ok_)
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			if (!ok_)
				process_.stop();
		}
		if (!ok_)
			error_ = "openssl ocsp did not come up; its log:\n" + servers_detail::read_file(log);
		return ok_;
	}

	// Writes a DER answer for the leaf (no nonce, valid for a day) to path.
	bool answer_file(const std::string &path)
	{
		std::string req = dir_.path() + "/staple.req";
		std::string common = " -issuer " + pki_.intermediate + " -cert " + leaf_;
		if (!ok_ || std::system((openssl_ + " ocsp -no_nonce" + common + " -reqout " + req +
		                         " >/dev/null 2>&1")
		                                .c_str()) != 0)
			return false;
		return std::system((openssl_ + " ocsp -index " + index_ + " -CA " + pki_.intermediate +
		                    " -rsigner " + pki_.intermediate + " -rkey " + pki_.intermediate_key() +
		                    " -ndays 1 -reqin " + req + " -respout " + path + " >/dev/null 2>&1")
		                           .c_str()) == 0;
	}

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
	// The responder's log: "-text" prints each request it answered.
	std::string log() const { return servers_detail::read_file(dir_.path() + "/responder.log"); }

      private:
	std::vector<std::string> argv_for_port(uint16_t port) const
	{
		return {openssl_,      "ocsp",
		        "-index",      index_,
		        "-port",       std::to_string(port),
		        "-CA",         pki_.intermediate,
		        "-rsigner",    pki_.intermediate,
		        "-rkey",       pki_.intermediate_key(),
		        "-ndays",      "1",
		        "-ignore_err", "-text"};
	}

	const test_pki &pki_;
	scratch_dir dir_;
	server_process process_;
	std::string openssl_, leaf_, index_, error_;
	uint16_t port_ = 0;
	bool ok_ = false;
};

} // namespace zelk_test
