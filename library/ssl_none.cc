// TLS entry points of a build without TLS: every attempt reports that TLS is missing.
#include "private.h"

int zelk_ssl_open(zelk_tcp *)
{
	return ZELK_E_TLS_DISABLED;
}

void zelk_ssl_close(void **session)
{
	if (session)
		*session = nullptr;
}

ssize_t zelk_ssl_read_timeout(void *, char *, size_t, int)
{
	return ZELK_E_TLS_DISABLED;
}
ssize_t zelk_ssl_write_timeout(void *, const char *, size_t, int)
{
	return ZELK_E_TLS_DISABLED;
}

// Nothing was set up to release.
void zelk_ssl_deinit(void) {}

int zelk_ssl_stream_ended(void *)
{
	return 0;
}
