// Asking the URL filters about one URL: with no plugin loaded, and with one plugin whose filter
// does nothing but count, beside a direct call through a function pointer doing the same work.
#include "plugin_db.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{

zelk_iri *bench_iri()
{
	static zelk_iri *iri = zelk_iri_parse("http://example.com/dir/page.html?q=1", nullptr);
	return iri;
}

void forward_url(benchmark::State &state)
{
	zelk_iri *iri = bench_iri();
	for (auto _ : state) {
		url_verdict v;
		plugin_db_forward_url(iri, &v);
		benchmark::DoNotOptimize(v);
		plugin_db_forward_url_verdict_free(&v);
	}
}

void BM_forward_url_no_plugin(benchmark::State &state)
{
	plugin_db_init();
	forward_url(state);
	plugin_db_finalize(0);
}

void BM_forward_url_one_filter(benchmark::State &state)
{
	plugin_db_init();
	dl_error e;
	dl_error_init(&e);
	if (!plugin_db_load_from_path(TEST_PLUGIN, &e)) {
		state.SkipWithError(dl_error_get_msg(&e));
		dl_error_set(&e, nullptr);
		return;
	}
	forward_url(state);
	plugin_db_finalize(0);
}

// What the test plugin's filter does with no option set, called directly, and its verdict copied
// out as plugin_db_forward_url does.
struct direct_action {
	zelk_iri *alt_iri;
	char *local_filename;
	int flags;
};
struct direct_state {
	const char *name_text, *replace_text, *reject, *accept, *log;
	std::atomic<long> filters;
} direct;

bool contains(const zelk_iri *iri, const char *text)
{
	return text && strstr(iri->uri, text);
}

void direct_filter(const zelk_iri *iri, direct_action *action)
{
	direct.filters.fetch_add(1);
	if (direct.log)
		abort();
	if (contains(iri, direct.name_text) || contains(iri, direct.replace_text))
		abort();
	if (contains(iri, direct.reject))
		action->flags |= URL_FLAG_REJECT;
	else if (contains(iri, direct.accept))
		action->flags |= URL_FLAG_ACCEPT;
}

void (*volatile direct_fn)(const zelk_iri *, direct_action *) = direct_filter;

void BM_direct_call(benchmark::State &state)
{
	zelk_iri *iri = bench_iri();
	for (auto _ : state) {
		direct_action action{};
		direct_fn(iri, &action);
		url_verdict v{action.alt_iri, action.local_filename, action.flags};
		benchmark::DoNotOptimize(v);
		plugin_db_forward_url_verdict_free(&v);
	}
}

BENCHMARK(BM_forward_url_no_plugin);
BENCHMARK(BM_forward_url_one_filter);
BENCHMARK(BM_direct_call);

} // namespace

BENCHMARK_MAIN();
