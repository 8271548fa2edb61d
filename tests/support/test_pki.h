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

} // namespace zelk_test
