// The markup scanners on real pages and on hostile input, beside their peers on the same bytes:
// - the page corpus (python3-doc's HTML) through memchr for '<' (the floor), the HTML tokenizer
//   with an empty callback, URL extraction, libxml2's HTML SAX parser and gumbo with a tree walk,
//   the last two collecting the same URL attributes;
// - XML mode on a 10 MiB sitemap beside libxml2's SAX parser;
// - hostile inputs of 1 and 10 MiB, whose time per byte should not grow with the size.
// Ends with tables of rates, ratios, URL counts and allocations.
#include "failmalloc.h"
#include "zelk.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

// Registers one Google Benchmark per scanner and input, runs them, and turns the timings into
// comparison tables. Each scan function takes a whole input and returns a count, so the loop
// functions can time them alike. The loops record bytes, URL counts and allocations in facts_of
// under the benchmark's name, while ratio_reporter collects seconds under the same name; a rate
// needs both entries. main therefore sets counter and registers first, runs next, and prints the
// tables last. Inputs are built once or before timing starts, so their cost stays out of the
// results.
zelk_test::failing_allocator *counter;

const char *const url_attributes[] = {"action",  "archive",  "background", "cite",       "classid",
                                      "code",    "codebase", "data",       "formaction", "href",
                                      "icon",    "longdesc", "lowsrc",     "manifest",   "poster",
                                      "profile", "src",      "srcset",     "usemap"};

// Compares without regard to case, since HTML attribute names may be written either way.
bool is_url_attribute(const char *name)
{
	for (const char *a : url_attributes)
		if (!strcasecmp(a, name))
			return true;
	return false;
}

// srcset holds a URL per comma-separated candidate (data: URLs aside, which the corpus has not).
long urls_in(const char *name, const char *value)
{
	// Any attribute but srcset counts as one URL, even with an empty value.
	if (strcasecmp(name, "srcset"))
		return 1;
	// One more than the number of commas: "a.png 1x, b.png 2x" has one comma and gives 2.
	long n = 1;
	for (const char *p = value; *p; p++)
		n += *p == ',';
	return n;
}

const std::vector<std::string> &corpus()
{
	// Loaded on the first call and kept, so every benchmark scans the same bytes from memory and
	// none times the disk.
	static const std::vector<std::string> pages = [] {
		std::vector<std::string> v;
		for (const char *dir :
		     {"/usr/share/doc/python3-doc/html", "/usr/share/doc/python3.11-doc/html"}) {
			std::error_code ec;
			if (!std::filesystem::is_directory(dir, ec))
				continue;
			for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
				if (e.is_regular_file() && e.path().extension() == ".html") {
					std::ifstream in(e.path(), std::ios::binary);
					std::stringstream ss;
					ss << in.rdbuf();
					v.push_back(ss.str());
				}
			// Stops at the first directory that exists, so that two installed copies of the
			// documentation are not both counted.
			break;
		}
		return v;
	}();
	return pages;
}

size_t corpus_bytes()
{
	size_t n = 0;
	for (const auto &p : corpus())
		n += p.size();
	return n;
}

// What each benchmark reports beside its time.
struct facts {
	double bytes = 0;
	// Stays -1 where no URLs are counted, as for the hostile inputs.
	long urls = -1;
	double allocations = -1; // per page, or per URL for extraction
};
std::map<std::string, facts> facts_of;

// Scans the whole corpus once untimed to collect the facts, then times full passes. One iteration
// is one pass over all pages, so bytes must be the corpus size and not that of a page.
void corpus_loop(benchmark::State &state, const std::string &name, long (*scan)(const std::string &))
{
	if (corpus().empty()) {
		state.SkipWithError("no page corpus: install python3-doc");
		return;
	}
	long urls = 0;
	// The difference around a single pass gives a count that does not depend on how many
	// iterations the library chooses. It is a total for all pages; print_tables divides it by the
	// URLs for extraction.
	long before = counter->allocations();
	for (const auto &p : corpus())
		urls += scan(p);
	facts &f = facts_of[name];
	f.urls = urls;
	f.allocations = (double)(counter->allocations() - before);
	for (auto _ : state)
		for (const auto &p : corpus())
			benchmark::DoNotOptimize(scan(p));
	f.bytes = (double)corpus_bytes();
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)corpus_bytes());
	state.counters["urls"] = (double)urls;
}

long scan_memchr(const std::string &page)
{
	long n = 0;
	const char *p = page.data(), *end = p + page.size();
	// Stepping past each hit may leave p at end; the length is then 0, memchr returns null and the
	// loop stops.
	while ((p = static_cast<const char *>(memchr(p, '<', (size_t)(end - p))))) {
		n++;
		p++;
	}
	// Keeps the count alive so the compiler cannot drop the search. The function still returns 0,
	// because the tags it finds are not URLs.
	benchmark::DoNotOptimize(n);
	return 0;
}

void empty_callback(void *, int, const char *, const char *, const char *, size_t, size_t) {}

long scan_tokenizer(const std::string &page)
{
	zelk_html_parse_buffer(page.c_str(), empty_callback, nullptr, 0);
	return 0;
}

long scan_extract(const std::string &page)
{
	zelk_html_parse_result *res = zelk_html_get_urls_inline(page.c_str(), nullptr, nullptr);
	// The size is read before the result is freed on the next line.
	long n = zelk_vector_size(res->uris);
	zelk_html_free_urls_inline(&res);
	return n;
}

void libxml2_start(void *ctx, const xmlChar *, const xmlChar **atts)
{
	// libxml2 passes names and values alternately, ended by a null name, and a null array for a
	// tag without attributes. An attribute written without a value has a null value, hence the
	// second test.
	for (; atts && atts[0]; atts += 2)
		if (atts[1] && is_url_attribute((const char *)atts[0]))
			*static_cast<long *>(ctx) += urls_in((const char *)atts[0], (const char *)atts[1]);
}

long scan_libxml2(const std::string &page)
{
	long urls = 0;
	htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(page.data(), (int)page.size());
	if (!ctxt)
		return 0;
	// Clearing the handlers removes the default ones that would build a tree, so only the parse
	// and the attribute callback are timed.
	memset(ctxt->sax, 0, sizeof(*ctxt->sax));
	ctxt->sax->startElement = libxml2_start;
	// Callbacks receive userData as their ctx, which libxml2_start casts back to a long.
	ctxt->userData = &urls;
	htmlCtxtUseOptions(ctxt,
	                   HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
	htmlParseDocument(ctxt);
	// Freeing the context does not free a document attached to it, so that goes first.
	if (ctxt->myDoc)
		xmlFreeDoc(ctxt->myDoc);
	htmlFreeParserCtxt(ctxt);
	return urls;
}

long scan_gumbo(const std::string &page)
{
	GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
	long urls = 0;
	// An explicit stack instead of recursion, so deeply nested pages cannot exhaust the call
	// stack.
	std::vector<const GumboNode *> todo{out->root};
	while (!todo.empty()) {
		const GumboNode *node = todo.back();
		todo.pop_back();
		// The node's data is a union: v.element may be read only for elements and templates, not
		// for text or comments.
		if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
			continue;
		const GumboVector &attrs = node->v.element.attributes;
		for (unsigned i = 0; i < attrs.length; i++) {
			auto a = static_cast<const GumboAttribute *>(attrs.data[i]);
			if (is_url_attribute(a->name))
				urls += urls_in(a->name, a->value);
		}
		const GumboVector &children = node->v.element.children;
		// Pushed last to first so that they pop in document order: for children A, B, C the next
		// node is A. The test before the decrement keeps the unsigned index from wrapping when
		// there are none.
		for (unsigned i = children.length; i-- > 0;)
			todo.push_back(static_cast<const GumboNode *>(children.data[i]));
	}
	gumbo_destroy_output(&kGumboDefaultOptions, out);
	return urls;
}

// A sitemap of 10 MiB.
const std::string &sitemap()
{
	static const std::string text = [] {
		std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		                "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
		// The size is checked before each entry, so the text runs past 10 MiB by less than one
		// entry plus the closing tag. Page 100 falls in section 3, as 100 % 97 is 3.
		for (int i = 0; s.size() < (10u << 20); i++)
			s += "<url><loc>https://www.example.com/section/" + std::to_string(i % 97) +
			     "/page-" + std::to_string(i) +
			     ".html</loc><lastmod>2024-05-01</lastmod><changefreq>weekly</changefreq>"
			     "<priority>0.8</priority></url>\n";
		return s + "</urlset>\n";
	}();
	return text;
}

void sitemap_loop(benchmark::State &state, const std::string &name, long (*scan)(const std::string &))
{
	long locs = scan(sitemap());
	for (auto _ : state)
		benchmark::DoNotOptimize(scan(sitemap()));
	facts_of[name].bytes = (double)sitemap().size();
	facts_of[name].urls = locs;
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sitemap().size());
	state.counters["locs"] = (double)locs;
}

long scan_sitemap_zelk(const std::string &text)
{
	long locs = 0;
	zelk_xml_parse_buffer(
	        text.c_str(),
	        [](void *ctx, int flags, const char *dir, const char *, const char *, size_t, size_t) {
		        // The full element path is matched, so only text of a loc directly inside url
		        // counts.
		        if ((flags & ZELK_XML_EVENT_CONTENT) && !strcmp(dir, "/urlset/url/loc"))
			        ++*static_cast<long *>(ctx);
	        },
	        &locs, 0);
	return locs;
}

struct sax_state {
	long locs = 0;
	bool in_loc = false;
};

long scan_sitemap_libxml2(const std::string &text)
{
	xmlSAXHandler sax{};
	// Without this mark libxml2 ignores the namespace-aware handlers set below and would report no
	// elements to them.
	sax.initialized = XML_SAX2_MAGIC;
	sax.startElementNs = [](void *ctx, const xmlChar *name, const xmlChar *, const xmlChar *, int,
	                        const xmlChar **, int, int, const xmlChar **) {
		static_cast<sax_state *>(ctx)->in_loc = !strcmp((const char *)name, "loc");
	};
	sax.endElementNs = [](void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
		static_cast<sax_state *>(ctx)->in_loc = false;
	};
	sax.characters = [](void *ctx, const xmlChar *, int) {
		auto s = static_cast<sax_state *>(ctx);
		s->locs += s->in_loc;
		// The parser may deliver one text in several pieces; clearing the flag at the first makes
		// each loc count once. Text in two pieces still adds 1.
		s->in_loc = false;
	};
	sax_state st;
	xmlSAXUserParseMemory(&sax, &st, text.data(), (int)text.size());
	return st.locs;
}

// Hostile inputs, each made to the size asked.
struct hostile {
	const char *name;
	bool html;
	std::string (*make)(size_t size);
};

// Appends whole units, so the result may exceed size by up to one unit less a byte: 1 MiB of the
// 7-byte "</scrip" gives 149797 units, 1048579 bytes.
std::string repeat(const std::string &unit, size_t size)
{
	std::string s;
	s.reserve(size + unit.size());
	while (s.size() < size)
		s += unit;
	return s;
}

// Several inputs begin something they never finish: "</scrip" is a letter short of the end tag,
// and the open comment never gets its ">". A scanner that searched to the end afresh at each such
// place would take quadratic time.
const hostile hostiles[] = {
        {"all_lt", true, [](size_t n) { return std::string(n, '<'); }},
        {"all_lt_xml", false, [](size_t n) { return std::string(n, '<'); }},
        {"scrip_end_tags", true, [](size_t n) { return repeat("</scrip", n); }},
        {"scrip_in_script", true, [](size_t n) { return "<script>" + repeat("</scrip", n); }},
        {"style_lt", true, [](size_t n) { return "<style>" + std::string(n, '<') + "/"; }},
        {"open_comment", true, [](size_t n) { return "<!--" + std::string(n, '-'); }},
        // 10^5 attributes at 10 MiB
        {"attributes", true,
         [](size_t n) { return "<a" + repeat(" data-x=\"" + std::string(90, 'v') + "\"", n) + ">"; }},
        {"levels_xml", false, [](size_t n) { return repeat("<a>", n); }}, // 3.5 * 10^6 levels at 10 MiB
};

void hostile_loop(benchmark::State &state, const hostile *h, size_t size, const std::string &name)
{
	std::string text = h->make(size);
	for (auto _ : state) {
		int rc = h->html ? zelk_html_parse_buffer(text.c_str(), empty_callback, nullptr, 0)
		                 : zelk_xml_parse_buffer(text.c_str(), empty_callback, nullptr, 0);
		benchmark::DoNotOptimize(rc);
	}
	// The real length of the text, since make may return somewhat more than was asked.
	facts_of[name].bytes = (double)text.size();
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

class ratio_reporter : public benchmark::ConsoleReporter
{
      public:
	ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &run : runs)
			if (run.run_type == Run::RT_Iteration && !run.error_occurred)
				seconds_[run.benchmark_name()] =
				        run.GetAdjustedRealTime() /
				        benchmark::GetTimeUnitMultiplier(run.time_unit);
		ConsoleReporter::ReportRuns(runs);
	}

	void print_tables() const
	{
		printf("\n%-28s %10s %10s %10s %12s\n", "page corpus", "MB/s", "x floor", "urls",
		       "allocations");
		double floor = rate("corpus/memchr_floor");
		for (const char *n : {"corpus/memchr_floor", "corpus/zelk_tokenizer", "corpus/zelk_extract",
		                      "corpus/libxml2_sax", "corpus/gumbo_walk"}) {
			// Indexing inserts default facts for a benchmark that was filtered out; its row then
			// shows a rate of 0 and -1 URLs.
			const facts &f = facts_of[n];
			// the peers allocate through their own allocators: not counted
			char allocations[32] = "-";
			if (strstr(n, "zelk"))
				snprintf(allocations, sizeof(allocations), "%.0f", f.allocations);
			printf("%-28s %10.1f %10.3f %10ld %12s\n", n, rate(n),
			       floor > 0 ? rate(n) / floor : 0, f.urls, allocations);
		}
		double tok = rate("corpus/zelk_tokenizer"), ext = rate("corpus/zelk_extract"),
		       lx = rate("corpus/libxml2_sax"), gb = rate("corpus/gumbo_walk");
		const facts &e = facts_of["corpus/zelk_extract"];
		printf("pages %zu, bytes %zu; tokenizer: floor is %.2fx faster; extraction: %.1fx libxml2, "
		       "%.1fx gumbo; "
		       "%.2f allocations per URL, tokenizer %.0f allocations for all pages\n",
		       corpus().size(), corpus_bytes(), tok > 0 ? floor / tok : 0, lx > 0 ? ext / lx : 0,
		       gb > 0 ? ext / gb : 0, e.urls > 0 ? e.allocations / (double)e.urls : 0,
		       facts_of["corpus/zelk_tokenizer"].allocations);

		double zx = rate("sitemap/zelk_xml"), lxs = rate("sitemap/libxml2_sax");
		printf("\nsitemap %zu bytes: zelk %.1f MB/s, libxml2 %.1f MB/s: %.2fx (locs %ld / %ld)\n",
		       sitemap().size(), zx, lxs, lxs > 0 ? zx / lxs : 0, facts_of["sitemap/zelk_xml"].urls,
		       facts_of["sitemap/libxml2_sax"].urls);

		printf("\n%-20s %12s %12s %18s\n", "hostile", "1 MiB MB/s", "10 MiB MB/s", "ns/byte 10 vs 1");
		for (const auto &h : hostiles) {
			std::string base = std::string("hostile/") + h.name;
			double small = rate(base + "/1MiB"), big = rate(base + "/10MiB");
			// Time per byte is the inverse of the rate, so small over big is the growth: 200 MB/s
			// falling to 100 MB/s prints 2.00x, and linear scanning stays near 1.
			printf("%-20s %12.1f %12.1f %17.2fx\n", h.name, small, big,
			       big > 0 ? small / big : 0);
		}
	}

      private:
	// Megabytes (10^6 bytes) per second, or 0 when the benchmark did not run or was skipped;
	// callers test for 0 before dividing by it.
	double rate(const std::string &name) const
	{
		auto it = seconds_.find(name);
		auto f = facts_of.find(name);
		if (it == seconds_.end() || f == facts_of.end() || it->second <= 0)
			return 0;
		return f->second.bytes / it->second / 1e6;
	}
	std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char **argv)
{
	zelk_test::failing_allocator counting(0);
	// Must be set before the benchmarks run, as corpus_loop reads through it without a check.
	counter = &counting;
	xmlInitParser();

	const struct {
		const char *name;
		long (*scan)(const std::string &);
	} parsers[] = {{"corpus/memchr_floor", scan_memchr},
	               {"corpus/zelk_tokenizer", scan_tokenizer},
	               {"corpus/zelk_extract", scan_extract},
	               {"corpus/libxml2_sax", scan_libxml2},
	               {"corpus/gumbo_walk", scan_gumbo}};
	for (const auto &p : parsers) {
		std::string name = p.name;
		auto scan = p.scan;
		// Captured by value, because the lambda runs only later, from RunSpecifiedBenchmarks, when
		// these loop variables are gone.
		benchmark::RegisterBenchmark(p.name, [name, scan](benchmark::State &s) {
			corpus_loop(s, name, scan);
		})->Unit(benchmark::kMillisecond);
	}
	benchmark::RegisterBenchmark("sitemap/zelk_xml", [](benchmark::State &s) {
		sitemap_loop(s, "sitemap/zelk_xml", scan_sitemap_zelk);
	})->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("sitemap/libxml2_sax", [](benchmark::State &s) {
		sitemap_loop(s, "sitemap/libxml2_sax", scan_sitemap_libxml2);
	})->Unit(benchmark::kMillisecond);
	for (const auto &h : hostiles)
		for (size_t mib : {1, 10}) {
			std::string name =
			        std::string("hostile/") + h.name + "/" + std::to_string(mib) + "MiB";
			// Points into the static hostiles table, so it remains valid when the benchmark runs.
			const hostile *hp = &h;
			benchmark::RegisterBenchmark(name.c_str(), [hp, mib, name](benchmark::State &s) {
				hostile_loop(s, hp, mib << 20, name);
			})->Unit(benchmark::kMillisecond);
		}

	// short runs by default: the machine is shared
	std::vector<char *> args(argv, argv + argc);
	bool has_min_time = false;
	// Compares the 20 characters of the flag's name only, so any value given by the user wins over
	// the default.
	for (int i = 1; i < argc; i++)
		has_min_time |= !strncmp(argv[i], "--benchmark_min_time", 20);
	// A writable static array, because the argument vector holds char pointers and not const ones.
	static char min_time[] = "--benchmark_min_time=0.5";
	if (!has_min_time)
		args.push_back(min_time);
	int n = (int)args.size();
	// Removes the flags it knows and lowers n, so whatever remains is unrecognized and ends the
	// program below.
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 1;

	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_tables();
	benchmark::Shutdown();
	xmlCleanupParser();
	return 0;
}
