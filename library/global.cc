// The library-wide settings entry: the one start-up call that sets up the process-wide modules
// and applies a caller's key/value list, and the deinit that undoes it.
#include "private.h"

#include <cstdarg>
#include <cstdlib>
#include <pthread.h>

namespace
{

// Makes creating the module mutex safe when two first calls race.
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> initialized;
bool exit_registered;
zelk_thread_mutex mutex;

// init calls not yet undone by a deinit; init changes it under the module mutex
int global_initialized;

struct {
	const char *cookie_suffixes; // the caller's
	const char *cookie_file;     // the caller's
	zelk_cookie_db *cookie_db;
	bool cookies_enabled;
	bool keep_session_cookies;
} config;

zelk_dns_cache *dns_cache; // made for ZELK_GLOBAL_DNS_CACHING, owned

// Also the atexit handler: a deinit may have destroyed the mutex already.
void global_exit()
{
	pthread_mutex_lock(&init_lock);
	if (initialized.load()) {
		zelk_thread_mutex_destroy(&mutex);
		initialized.store(false);
	}
	pthread_mutex_unlock(&init_lock);
}

bool global_init()
{
	if (initialized.load(std::memory_order_acquire))
		return true;
	pthread_mutex_lock(&init_lock);
	if (!initialized.load() && zelk_thread_mutex_init(&mutex) == 0) {
		if (!exit_registered)
			exit_registered = atexit(global_exit) == 0;
		initialized.store(true, std::memory_order_release);
	}
	bool ok = initialized.load();
	pthread_mutex_unlock(&init_lock);
	return ok;
}

// The module mutex, or the creation lock when no mutex could be made: either way one set-up.
class setup_guard
{
      public:
	setup_guard() : own_(global_init())
	{
		if (own_)
			zelk_thread_mutex_lock(mutex);
		else
			pthread_mutex_lock(&init_lock);
	}
	setup_guard(const setup_guard &) = delete;
	setup_guard &operator=(const setup_guard &) = delete;
	~setup_guard() { unlock(); }
	void unlock()
	{
		if (locked_) {
			locked_ = false;
			if (own_)
				zelk_thread_mutex_unlock(mutex);
			else
				pthread_mutex_unlock(&init_lock);
		}
	}

      private:
	bool own_;
	bool locked_ = true;
};

// Keys 1000 to 1008: debug, error and info, each with stream, callback and file name.
zelk_logger *logger_of(int key)
{
	static constexpr int ids[] = {ZELK_LOGGER_DEBUG, ZELK_LOGGER_ERROR, ZELK_LOGGER_INFO};
	return zelk_get_logger(ids[(key - ZELK_GLOBAL_DEBUG_STREAM) / 3]);
}

// false for an unknown key, which ends the walk
bool apply(int key, va_list &args)
{
	switch (key) {
	case ZELK_GLOBAL_DEBUG_STREAM:
	case ZELK_GLOBAL_ERROR_STREAM:
	case ZELK_GLOBAL_INFO_STREAM: zelk_logger_set_stream(logger_of(key), va_arg(args, FILE *)); break;
	case ZELK_GLOBAL_DEBUG_FUNC:
	case ZELK_GLOBAL_ERROR_FUNC:
	case ZELK_GLOBAL_INFO_FUNC:
		zelk_logger_set_func(logger_of(key), va_arg(args, zelk_logger_func));
		break;
	case ZELK_GLOBAL_DEBUG_FILE:
	case ZELK_GLOBAL_ERROR_FILE:
	case ZELK_GLOBAL_INFO_FILE: zelk_logger_set_file(logger_of(key), va_arg(args, const char *)); break;
	case ZELK_GLOBAL_DNS_CACHING:
		if (va_arg(args, int) && !dns_cache) {
			if (int rc = zelk_dns_cache_init(&dns_cache))
				zelk_error_printf(_("Failed to init DNS cache (%d)"), rc);
			else
				zelk_dns_set_cache(nullptr, dns_cache);
		}
		break;
	case ZELK_GLOBAL_COOKIE_SUFFIXES:
		config.cookie_suffixes = va_arg(args, const char *);
		config.cookies_enabled = true;
		break;
	case ZELK_GLOBAL_COOKIES_ENABLED: config.cookies_enabled = va_arg(args, int) != 0; break;
	case ZELK_GLOBAL_COOKIE_FILE:
		config.cookie_file = va_arg(args, const char *);
		config.cookies_enabled = true;
		break;
	case ZELK_GLOBAL_KEEP_SESSION_COOKIES: config.keep_session_cookies = va_arg(args, int) != 0; break;
	case ZELK_GLOBAL_BIND_ADDRESS: zelk_tcp_set_bind_address(nullptr, va_arg(args, const char *)); break;
	case ZELK_GLOBAL_NET_FAMILY: zelk_tcp_set_family(nullptr, va_arg(args, int)); break;
	case ZELK_GLOBAL_PREFERRED_FAMILY: zelk_tcp_set_preferred_family(nullptr, va_arg(args, int)); break;
	case ZELK_GLOBAL_TCP_FASTOPEN: zelk_tcp_set_tcp_fastopen(nullptr, va_arg(args, int) != 0); break;
	case ZELK_GLOBAL_BIND_INTERFACE:
		zelk_tcp_set_bind_interface(nullptr, va_arg(args, const char *));
		break;
	default: return false;
	}
	return true;
}

void unknown_option(const char *function, int key)
{
	zelk_error_printf(_("%s: Unknown option %d"), function, key);
}

} // namespace

void zelk_global_init(int key, ...)
{
	setup_guard guard;
	if (global_initialized++)
		return;

	zelk_console_init();
	zelk_random_init();
	zelk_http_init();

	va_list args;
	va_start(args, key);
	for (; key; key = va_arg(args, int)) {
		if (!apply(key, args)) {
			va_end(args);
			guard.unlock();
			unknown_option("zelk_global_init", key);
			return;
		}
	}
	va_end(args);

	if (config.cookies_enabled && config.cookie_file && !config.cookie_db) {
		if ((config.cookie_db = zelk_cookie_db_init(nullptr))) {
			zelk_cookie_set_keep_session_cookies(config.cookie_db, config.keep_session_cookies);
			// the list first, so that the loaded rows meet the one the store keeps
			if (config.cookie_suffixes)
				zelk_cookie_db_load_psl(config.cookie_db, config.cookie_suffixes);
			zelk_cookie_db_load(config.cookie_db, config.cookie_file);
		}
	}

	int rc = zelk_net_init();
	guard.unlock();
	if (rc)
		zelk_error_printf_exit(_("%s: Failed to init networking (%d)"), "zelk_global_init", rc);
}

void zelk_global_deinit(void)
{
	int rc = 0;
	if (global_initialized == 1) {
		if (config.cookie_db) {
			if (config.cookies_enabled && config.cookie_file)
				zelk_cookie_db_save(config.cookie_db, config.cookie_file);
			zelk_cookie_db_free(&config.cookie_db);
		}
		zelk_tcp_set_bind_address(nullptr, nullptr);
		// a later init may resolve through the default resolver again
		if (dns_cache && zelk_dns_get_cache(nullptr) == dns_cache)
			zelk_dns_set_cache(nullptr, nullptr);
		zelk_dns_cache_free(&dns_cache);
		rc = zelk_net_deinit();
		zelk_ssl_deinit();
		zelk_http_set_http_proxy(nullptr, nullptr);
		zelk_http_set_https_proxy(nullptr, nullptr);
		zelk_http_set_no_proxy(nullptr, nullptr);
		// the cookie file is the caller's: a later init must not find it
		config = {};
	}
	if (global_initialized > 0)
		global_initialized--;
	global_exit();
	if (rc)
		zelk_error_printf(_("%s: Failed to deinit networking (%d)"), "zelk_global_deinit", rc);
	zelk_console_deinit();
}

int zelk_global_get_int(int key)
{
	switch (key) {
	case ZELK_GLOBAL_COOKIES_ENABLED: return config.cookies_enabled;
	case ZELK_GLOBAL_KEEP_SESSION_COOKIES: return config.keep_session_cookies;
	case ZELK_GLOBAL_NET_FAMILY: return zelk_tcp_get_family(nullptr);
	case ZELK_GLOBAL_PREFERRED_FAMILY: return zelk_tcp_get_preferred_family(nullptr);
	default: unknown_option("zelk_global_get_int", key); return 0;
	}
}

void *zelk_global_get_ptr(int key)
{
	switch (key) {
	case ZELK_GLOBAL_DEBUG_STREAM:
	case ZELK_GLOBAL_ERROR_STREAM:
	case ZELK_GLOBAL_INFO_STREAM: return zelk_logger_get_stream(logger_of(key));
	case ZELK_GLOBAL_DEBUG_FILE:
	case ZELK_GLOBAL_ERROR_FILE:
	case ZELK_GLOBAL_INFO_FILE: return const_cast<char *>(zelk_logger_get_file(logger_of(key)));
	case ZELK_GLOBAL_COOKIE_FILE: return const_cast<char *>(config.cookie_file);
	case ZELK_GLOBAL_COOKIE_DB: return config.cookie_db;
	default: unknown_option("zelk_global_get_ptr", key); return nullptr;
	}
}

zelk_logger_func zelk_global_get_func(int key)
{
	switch (key) {
	case ZELK_GLOBAL_DEBUG_FUNC:
	case ZELK_GLOBAL_ERROR_FUNC:
	case ZELK_GLOBAL_INFO_FUNC: return zelk_logger_get_func(logger_of(key));
	default: unknown_option("zelk_global_get_func", key); return nullptr;
	}
}
