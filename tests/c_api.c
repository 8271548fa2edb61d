/* The public header compiles as C11, and a few calls work from C. */
#include "zelk.h"

#include <string.h>

static void on_debug(const char *text, size_t length)
{
	(void)text;
	(void)length;
}

int main(void)
{
	char buf[32];
	zelk_buffer b;

	if (zelk_snprintf(buf, sizeof(buf), "%s-%d-%lld", "c", 11, (long long)-1) != 7 || strcmp(buf, "c-11--1"))
		return 1;
	if (strcmp(zelk_strerror(ZELK_E_NO_MEMORY), "No memory"))
		return 1;
	if (zelk_buffer_init(&b, buf, sizeof(buf)) != 0)
		return 1;
	zelk_buffer_strcat(&b, "abc");
	zelk_buffer_printf_append(&b, "%zu", b.length);
	if (strcmp(b.data, "abc3"))
		return 1;
	zelk_buffer_deinit(&b);
	if (zelk_strcmp(NULL, "") != -1)
		return 1;
	/* each kind of value as a C caller passes it: int, stream, callback, text */
	zelk_global_init(ZELK_GLOBAL_NET_FAMILY, ZELK_NET_FAMILY_IPV4, ZELK_GLOBAL_ERROR_STREAM, stderr,
	                 ZELK_GLOBAL_DEBUG_FUNC, on_debug, ZELK_GLOBAL_BIND_INTERFACE, "lo", 0);
	if (zelk_global_get_int(ZELK_GLOBAL_NET_FAMILY) != ZELK_NET_FAMILY_IPV4 ||
	    zelk_global_get_ptr(ZELK_GLOBAL_ERROR_STREAM) != stderr ||
	    zelk_global_get_func(ZELK_GLOBAL_DEBUG_FUNC) != on_debug)
		return 1;
	zelk_global_deinit();
	return 0;
}
