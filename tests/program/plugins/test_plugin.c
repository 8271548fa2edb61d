/* The plugin the tests load. Its options («NAME.OPTION=VALUE») choose what it does:
 *   reject=TEXT, accept=TEXT    reject or accept URLs containing TEXT
 *   replace=TEXT,URL            replace URLs containing TEXT by URL
 *   name=TEXT,NAME              give URLs containing TEXT the local file name NAME
 *   stop=TEXT                   the post-processor returns 0 for URLs containing TEXT
 *   add=URL                     the post-processor adds URL for recursion
 *   read=1                      the post-processor reads the file's contents
 *   names=1                     the post-processor logs the file's local name
 *   log=FILE                    append each call and the finalizer's status to FILE
 *   final=FILE                  append only the finalizer's line to FILE
 *   linger=MS                   the finalizer waits MS before it writes (a slow orderly end)
 * Built in variants: TEST_PLUGIN_FAIL_INIT (the initializer fails), TEST_PLUGIN_NO_INIT (no
 * initializer), TEST_PLUGIN_MISSING_SYMBOL (calls a function nobody defines), TEST_PLUGIN_NO_ARGP
 * (registers no option handler). */
#include "plugin.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct state {
	char *reject, *accept, *replace_text, *replace_url, *name_text, *name, *stop, *add, *log, *final;
	int read, names;
	long linger_ms;
	atomic_long filters, posts;
};

static struct state *state_of(plugin *p)
{
	return (struct state *)p->plugin_data;
}

static void log_line(struct state *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void log_line(struct state *s, const char *fmt, ...)
{
	if (!s->log)
		return;
	/* one write per line, so lines from several threads do not mix */
	char line[4096];
	va_list args;
	va_start(args, fmt);
	vsnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	FILE *fp = fopen(s->log, "a");
	if (fp) {
		fputs(line, fp);
		fclose(fp);
	}
}

static int contains(const zelk_iri *iri, const char *text)
{
	return text && strstr(iri->uri, text);
}

static void url_filter(plugin *p, const zelk_iri *iri, url_action *action)
{
	struct state *s = state_of(p);
	atomic_fetch_add(&s->filters, 1);
	log_line(s, "filter %s %s\n", p->vtable->get_name(p), iri->uri);
	if (contains(iri, s->name_text))
		p->vtable->action_set_local_filename(action, s->name);
	if (contains(iri, s->replace_text)) {
		zelk_iri *alt = zelk_iri_parse(s->replace_url, "utf-8");
		if (alt) {
			p->vtable->action_set_alt_url(action, alt);
			zelk_iri_free(&alt);
		}
	}
	if (contains(iri, s->reject))
		p->vtable->action_reject(action);
	else if (contains(iri, s->accept))
		p->vtable->action_accept(action);
}

static int post_processor(plugin *p, downloaded_file *file)
{
	struct state *s = state_of(p);
	const plugin_api *api = p->vtable;
	const zelk_iri *iri = api->file_get_source_url(file);
	atomic_fetch_add(&s->posts, 1);
	log_line(s, "post %s %s %ld\n", api->get_name(p), iri->uri, (long)api->file_get_size(file));
	if (s->names) {
		const char *local = api->file_get_local_filename(file);
		log_line(s, "name %s %s\n", api->get_name(p), local ? local : "(none)");
	}
	if (s->read) {
		const void *data;
		size_t size;
		if (api->file_get_contents(file, &data, &size) < 0)
			log_line(s, "contents %s -1\n", api->get_name(p));
		else {
			/* the contents are text in these tests: log them whole */
			char *copy = malloc(size + 1);
			if (size)
				memcpy(copy, data, size);
			copy[size] = 0;
			log_line(s, "contents %s %ld %s\n", api->get_name(p), (long)size, copy);
			free(copy);
		}
	}
	if (s->add && api->file_get_recurse(file)) {
		zelk_iri *add = zelk_iri_parse(s->add, "utf-8");
		if (add) {
			api->file_add_recurse_url(file, add);
			zelk_iri_free(&add);
		}
	}
	return contains(iri, s->stop) ? 0 : 1;
}

static void finalizer(plugin *p, int status)
{
	struct state *s = state_of(p);
	struct timespec linger = {s->linger_ms / 1000, s->linger_ms % 1000 * 1000000};
	while (nanosleep(&linger, &linger) != 0)
		;
	if (s->log || s->final) {
		FILE *fp = fopen(s->log ? s->log : s->final, "a");
		if (fp) {
			fprintf(fp, "final %s %d filters=%ld posts=%ld\n", p->vtable->get_name(p), status,
			        (long)atomic_load(&s->filters), (long)atomic_load(&s->posts));
			fclose(fp);
		}
	}
	char **texts[] = {&s->reject, &s->accept, &s->replace_text, &s->replace_url, &s->name_text,
	                  &s->name,   &s->stop,   &s->add,          &s->log,         &s->final};
	for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++)
		free(*texts[i]);
	free(s);
	p->plugin_data = NULL;
}

static int set_pair(const char *value, char **first, char **second)
{
	const char *comma = value ? strchr(value, ',') : NULL;
	if (!comma)
		return -1;
	free(*first);
	free(*second);
	*first = strndup(value, (size_t)(comma - value));
	*second = strdup(comma + 1);
	return 0;
}

static int set_text(const char *value, char **text)
{
	if (!value)
		return -1;
	free(*text);
	*text = strdup(value);
	return 0;
}

static int option(plugin *p, const char *option, const char *value)
{
	struct state *s = state_of(p);
	if (!strcmp(option, "help")) {
		printf("  reject=TEXT accept=TEXT replace=TEXT,URL name=TEXT,NAME\n"
		       "  stop=TEXT add=URL read=1 log=FILE\n");
		return 0;
	}
	if (!strcmp(option, "reject"))
		return set_text(value, &s->reject);
	if (!strcmp(option, "accept"))
		return set_text(value, &s->accept);
	if (!strcmp(option, "stop"))
		return set_text(value, &s->stop);
	if (!strcmp(option, "add"))
		return set_text(value, &s->add);
	if (!strcmp(option, "log"))
		return set_text(value, &s->log);
	if (!strcmp(option, "final"))
		return set_text(value, &s->final);
	if (!strcmp(option, "replace"))
		return set_pair(value, &s->replace_text, &s->replace_url);
	if (!strcmp(option, "name"))
		return set_pair(value, &s->name_text, &s->name);
	if (!strcmp(option, "read")) {
		s->read = value && !strcmp(value, "1");
		return 0;
	}
	if (!strcmp(option, "linger")) {
		s->linger_ms = value ? atol(value) : 0;
		return 0;
	}
	if (!strcmp(option, "names")) {
		s->names = value && !strcmp(value, "1");
		return 0;
	}
	return -1;
}

#ifdef TEST_PLUGIN_MISSING_SYMBOL
void zelk_plugin_test_no_such_function(void);
#endif

#ifndef TEST_PLUGIN_NO_INIT
int zelk_plugin_initializer(plugin *p)
{
#ifdef TEST_PLUGIN_MISSING_SYMBOL
	zelk_plugin_test_no_such_function();
#endif
#ifdef TEST_PLUGIN_FAIL_INIT
	(void)p;
	return 1;
#else
	struct state *s = calloc(1, sizeof(*s));
	if (!s)
		return 1;
	p->plugin_data = s;
	p->vtable->register_finalizer(p, finalizer);
#ifndef TEST_PLUGIN_NO_ARGP
	p->vtable->register_argp(p, option);
#else
	(void)option;
#endif
	p->vtable->register_url_filter(p, url_filter);
	p->vtable->register_post_processor(p, post_processor);
	return 0;
#endif
}
#else
/* a module that exports something, just not the initializer */
int zelk_plugin_test_marker(void)
{
	return 0;
}
#endif
