// Real HTTP servers for tests and benchmarks: nginx and tinyproxy on free loopback ports, each
// with its own configuration, files and logs in a temporary directory that goes with it.
//
// The fixture owns the server process (no daemon mode): the destructor stops it (SIGTERM, then
// SIGKILL after 5 s) and reaps it, so no process outlives the test. Every wait is bounded. A
// missing server binary is an error (ok() false, error() saying what to install), never a skip.
//
// Header only, so that benchmark programs can use it without the test support library.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelk_test
{

namespace servers_detail
{

// The binary's path, looked up in PATH and the sbin directories; "" when not found.
inline std::string find_binary(const std::string &name)
{
	std::string dirs = getenv("PATH") ? getenv("PATH") : "";
	dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
	std::stringstream in(dirs);
	for (std::string dir; std::getline(in, dir, ':');) {
		std::string path = (dir.empty() ? "." : dir) + "/" + name;
		if (access(path.c_str(), X_OK) == 0)
			return path;
	}
	return "";
}

// A port that was free a moment ago (the server binds it right after).
inline uint16_t free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	uint16_t port = 0;
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
		port = ntohs(sa.sin_port);
	if (fd >= 0)
		close(fd);
	return port;
}

inline bool port_accepts(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sa.sin_port = htons(port);
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
	close(fd);
	return ok;
}

// Whether process pid holds a socket listening on the port. Another process may bind the free
// port between the look-up and the server's start; a connect alone would take it for the server.
inline bool process_listens(pid_t pid, uint16_t port)
{
	std::set<std::string> sockets;
	for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
		std::ifstream in(table);
		std::string line;
		std::getline(in, line); // the column names
		while (std::getline(in, line)) {
			std::istringstream fields(line);
			std::string slot, local, remote, state, queues, timer, retries, uid, timeout, inode;
			fields >> slot >> local >> remote >> state >> queues >> timer >> retries >> uid >>
			        timeout >> inode;
			size_t colon = local.rfind(':');
			if (state == "0A" && colon != std::string::npos &&
			    strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
				sockets.insert("socket:[" + inode + "]");
		}
	}
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *dir = opendir(fds.c_str());
	if (!dir)
		return false;
	bool found = false;
	while (dirent *e = found ? nullptr : readdir(dir)) {
		char target[64];
		ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
		if (n > 0)
			found = sockets.count(std::string(target, size_t(n))) > 0;
	}
	closedir(dir);
	return found;
}

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

inline bool write_file(const std::string &path, const std::string &contents)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << contents;
	return bool(out);
}

} // namespace servers_detail

// A temporary directory removed with its contents.
class scratch_dir
{
      public:
	scratch_dir()
	{
		const char *base = getenv("TMPDIR");
		std::string templ = std::string(base && *base ? base : "/tmp") + "/zelk-server-XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back(0);
		if (mkdtemp(buf.data()))
			path_ = buf.data();
	}
	~scratch_dir()
	{
		if (!path_.empty())
			nftw(
			        path_.c_str(),
			        [](const char *p, const struct stat *, int, struct FTW *) {
				        return remove(p);
			        },
			        16, FTW_DEPTH | FTW_PHYS);
	}
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;
	const std::string &path() const { return path_; }

      private:
	std::string path_;
};

// A child process with its output in a log file.
class server_process
{
      public:
	~server_process() { stop(); }
	server_process() = default;
	server_process(const server_process &) = delete;
	server_process &operator=(const server_process &) = delete;

	bool start(const std::vector<std::string> &argv, const std::string &log)
	{
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		pid_t parent = getpid();
		pid_ = fork();
		if (pid_ < 0)
			return false;
		if (pid_ == 0) {
			// only async-signal-safe calls here; the server dies with its parent even when the
			// parent crashes before its destructor runs
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent)
				_exit(127);
			int in = open("/dev/null", O_RDONLY);
			int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
			if (in < 0 || out < 0)
				_exit(127);
			dup2(in, 0);
			dup2(out, 1);
			dup2(out, 2);
			execv(args[0], args.data());
			_exit(127);
		}
		return true;
	}

	bool running()
	{
		if (pid_ <= 0)
			return false;
		int status;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			return false;
		}
		return true;
	}

	// Waits up to ms until the process listens on the port and a connect succeeds; false when
	// the process ended first.
	bool wait_listening(uint16_t port, int ms)
	{
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < until) {
			if (!running())
				return false;
			if (servers_detail::process_listens(pid_, port) && servers_detail::port_accepts(port))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		int status;
		while (waitpid(pid_, &status, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() >= until) {
				kill(pid_, SIGKILL);
				waitpid(pid_, &status, 0);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		pid_ = -1;
	}

      private:
	pid_t pid_ = -1;
};

// Starts a server whose configuration depends on its port, trying a few ports in case another
// process takes the free one first.
template <class Config>
bool start_on_free_port(server_process &process, uint16_t &port, const std::vector<std::string> &argv,
                        const std::string &log, Config write_config, std::string &error)
{
	for (int attempt = 0; attempt < 3; attempt++) {
		port = servers_detail::free_port();
		if (!port || !write_config(port)) {
			error = "cannot prepare the server configuration";
			return false;
		}
		if (!process.start(argv, log)) {
			error = "cannot start " + argv[0];
			return false;
		}
		if (process.wait_listening(port, 10000))
			return true;
		process.stop();
	}
	error = argv[0] + " did not come up; its log:\n" + servers_detail::read_file(log);
	return false;
}

class nginx_server
{
      public:
	struct options {
		int keepalive_requests = 1000;
		// With both set, the server speaks TLS with this chain and key.
		std::string tls_chain, tls_key;
		// Over TLS: HTTP/2 too, chosen by ALPN.
		bool http2 = false;
		// Set: requests are logged in this nginx log format, see access_log();
		// method_uri_status is "METHOD URI STATUS" a line.
		std::string access_log_format = "";
		static constexpr const char *method_uri_status = "$request_method $request_uri $status";
	};

	nginx_server() : nginx_server(options{}) {}
	// server_directives go into the server block, e.g. "location / { return 204; }".
	explicit nginx_server(options opt, const std::string &server_directives = "")
	{
		std::string binary = servers_detail::find_binary("nginx");
		if (binary.empty()) {
			error_ = "nginx not found: install nginx-light (scripts/install-deps)";
			return;
		}
		if (dir_.path().empty()) {
			error_ = "cannot make a temporary directory";
			return;
		}
		const std::string &d = dir_.path();
		tls_ = !opt.tls_chain.empty() && !opt.tls_key.empty();
		root_ = d + "/www";
		mkdir(root_.c_str(), 0700);
		mkdir((d + "/tmp").c_str(), 0700);
		std::string conf = d + "/nginx.conf";
		auto write_config = [&](uint16_t port) {
			std::string c;
			c += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
			if (geteuid() == 0)
				c += "user root;\n";
			c += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n";
			c += "events { worker_connections 256; }\n";
			c += "http {\n";
			if (opt.access_log_format.empty())
				c += " access_log off;\n";
			else
				c += " log_format zelk '" + opt.access_log_format + "';\n access_log " + d +
				     "/access.log zelk;\n";
			for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
				c += std::string(" ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
			c += " default_type application/octet-stream;\n";
			c += " types { text/plain txt; text/html html; application/gzip gz; text/css css; "
			     "image/png png; application/xml xml; application/rss+xml rss; "
			     "application/atom+xml atom; }\n";
			c += " sendfile on;\n keepalive_timeout 60s;\n";
			c += " keepalive_requests " + std::to_string(opt.keepalive_requests) + ";\n";
			c += " server {\n  listen 127.0.0.1:" + std::to_string(port) + (tls_ ? " ssl" : "") + (tls_ && opt.http2 ? " http2" : "") +
			     ";\n  root " + root_ + ";\n";
			if (tls_)
				c += "  ssl_certificate " + opt.tls_chain + ";\n  ssl_certificate_key " +
				     opt.tls_key + ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n";
			// under /gz/ text goes out compressed, which nginx sends chunked
			c += "  location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n";
			c += "  " + server_directives + "\n";
			c += " }\n}\n";
			return servers_detail::write_file(conf, c);
		};
		ok_ = start_on_free_port(process_, port_,
		                         {binary, "-p", d, "-e", d + "/error.log", "-c", conf},
		                         d + "/output.log", write_config, error_);
	}

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	const std::string &root() const { return root_; }
	// The requests logged so far (with options::access_log_format).
	std::string access_log() const { return servers_detail::read_file(dir_.path() + "/access.log"); }
	// Over TLS the host is "localhost", the name the test PKI's leaf carries.
	std::string url(const std::string &path) const
	{
		return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" +
		       path;
	}
	// Writes a file below the document root, making its directories.
	std::string put(const std::string &name, const std::string &contents) const
	{
		std::string path = root_ + "/" + name;
		for (auto slash = path.find('/', root_.size() + 1); slash != std::string::npos;
		     slash = path.find('/', slash + 1))
			mkdir(path.substr(0, slash).c_str(), 0700);
		servers_detail::write_file(path, contents);
		return path;
	}

      private:
	scratch_dir dir_;
	server_process process_;
	std::string root_, error_;
	uint16_t port_ = 0;
	bool ok_ = false, tls_ = false;
};

// nghttpd over TLS, serving the files of its document root (HTTP/2 only).
class nghttpd_server
{
      public:
	struct options {
		std::string chain, key;
		std::string trailer;         // "name: value" added to every response
		bool echo_upload = false;    // a POST's body comes back
		int max_concurrent_streams = 0;
	};

	explicit nghttpd_server(const options &opt)
	{
		std::string binary = servers_detail::find_binary("nghttpd");
		if (binary.empty()) {
			error_ = "nghttpd not found: install nghttp2-server (scripts/install-deps)";
			return;
		}
		if (dir_.path().empty()) {
			error_ = "cannot make a temporary directory";
			return;
		}
		root_ = dir_.path() + "/www";
		mkdir(root_.c_str(), 0700);
		std::vector<std::string> argv = {binary, "-a", "127.0.0.1", "-d", root_};
		if (!opt.trailer.empty())
			argv.push_back("--trailer=" + opt.trailer);
		if (opt.echo_upload)
			argv.push_back("--echo-upload");
		if (opt.max_concurrent_streams)
			argv.push_back("--max-concurrent-streams=" + std::to_string(opt.max_concurrent_streams));
		argv.push_back("0");
		size_t port_arg = argv.size() - 1;
		argv.push_back(opt.key);
		argv.push_back(opt.chain);
		ok_ = start_on_free_port(
		        process_, port_, argv, dir_.path() + "/output.log",
		        [&](uint16_t port) {
			        argv[port_arg] = std::to_string(port);
			        return true;
		        },
		        error_);
	}

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	std::string url(const std::string &path) const
	{
		return "https://localhost:" + std::to_string(port_) + "/" + path;
	}
	std::string put(const std::string &name, const std::string &contents) const
	{
		std::string path = root_ + "/" + name;
		servers_detail::write_file(path, contents);
		return path;
	}

      private:
	scratch_dir dir_;
	server_process process_;
	std::string root_, error_;
	uint16_t port_ = 0;
	bool ok_ = false;
};

// gnutls-serv in echo mode: every record the client sends comes back.
class gnutls_server
{
      public:
	struct options {
		std::string chain, key; // the server's certificates and key
		std::vector<std::string> alpn;
		std::string priority;
		std::string client_ca; // set: a client certificate below this CA is required
		bool alpn_fatal = false; // a client offering none of alpn gets a fatal alert
	};

	// ocsp_response: a DER OCSP answer file to staple, "" for none.
	explicit gnutls_server(const options &opt, const std::string &ocsp_response = "")
	{
		std::string binary = servers_detail::find_binary("gnutls-serv");
		if (binary.empty()) {
			error_ = "gnutls-serv not found: install gnutls-bin (scripts/install-deps)";
			return;
		}
		if (dir_.path().empty()) {
			error_ = "cannot make a temporary directory";
			return;
		}
		std::vector<std::string> argv = {binary, "--echo", "--x509certfile=" + opt.chain,
		                                 "--x509keyfile=" + opt.key, "--port=0"};
		for (auto &a : opt.alpn)
			argv.push_back("--alpn=" + a);
		if (opt.alpn_fatal)
			argv.push_back("--alpn-fatal");
		if (!opt.priority.empty())
			argv.push_back("--priority=" + opt.priority);
		if (!opt.client_ca.empty()) {
			argv.push_back("--require-client-cert");
			argv.push_back("--verify-client-cert");
			argv.push_back("--x509cafile=" + opt.client_ca);
		} else
			argv.push_back("--disable-client-cert");
		// stapled as it is, revoked or not
		if (!ocsp_response.empty()) {
			argv.push_back("--ocsp-response=" + ocsp_response);
			argv.push_back("--ignore-ocsp-response-errors");
		}
		auto port_arg = argv.begin() + 4;
		ok_ = start_on_free_port(
		        process_, port_, argv, dir_.path() + "/output.log",
		        [&](uint16_t port) {
			        *port_arg = "--port=" + std::to_string(port);
			        return true;
		        },
		        error_);
	}

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	std::string log() const { return servers_detail::read_file(dir_.path() + "/output.log"); }

      private:
	scratch_dir dir_;
	server_process process_;
	std::string error_;
	uint16_t port_ = 0;
	bool ok_ = false;
};

class tinyproxy_server
{
      public:
	// With user and password set, the proxy asks for Basic credentials (407 without them).
	explicit tinyproxy_server(const std::string &user = "", const std::string &password = "")
	{
		std::string binary = servers_detail::find_binary("tinyproxy");
		if (binary.empty()) {
			error_ = "tinyproxy not found: install tinyproxy (scripts/install-deps)";
			return;
		}
		if (dir_.path().empty()) {
			error_ = "cannot make a temporary directory";
			return;
		}
		const std::string &d = dir_.path();
		std::string conf = d + "/tinyproxy.conf";
		auto write_config = [&](uint16_t port) {
			std::string c = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\n";
			c += "PidFile \"" + d + "/tinyproxy.pid\"\nLogFile \"" + d + "/tinyproxy.log\"\n";
			c += "LogLevel Info\nMaxClients 32\nAllow 127.0.0.1\n";
			if (!user.empty())
				c += "BasicAuth " + user + " " + password + "\n";
			return servers_detail::write_file(conf, c);
		};
		ok_ = start_on_free_port(process_, port_, {binary, "-d", "-c", conf}, d + "/output.log",
		                         write_config, error_);
	}

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
	std::string log() const { return servers_detail::read_file(dir_.path() + "/tinyproxy.log"); }

      private:
	scratch_dir dir_;
	server_process process_;
	std::string error_;
	uint16_t port_ = 0;
	bool ok_ = false;
};

} // namespace zelk_test
