// Document scanners of the downloader's own files, in one run on the same bytes:
// - a 50,000-URL sitemap (about 10 MiB) and RSS and Atom feeds of 10,000 items, through a memchr
//   floor for '<', the zelk scanners, and libxml2's SAX parser collecting the same values;
// - a robots.txt of 5,000 rules with zelk_robots_parse, beside a floor that only splits the lines
//   and matches the field names, and beside Python's urllib.robotparser parsing the same lines
//   (timed inside the interpreter, so its start-up is left out).
#include "tempdir.h"
#include "zelk.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// ---- sitemap and feeds ----

enum doc_kind { sitemap, rss, atom };

// All three documents are built at the first call, whichever kind is asked for, so callers fetch
// theirs before the timed loop. The array is indexed by doc_kind, and its initializers must stay
// in the order of the enumerators.
const std::string &document(doc_kind kind)
{
	static const std::string docs[3] = {
	        [] {
		        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		                        "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
		        // Each entry adds one loc, so a scan should find 50,000 values. Entry 100 gets
		        // /section/3/page-100.html, since 100 % 97 is 3.
		        for (int i = 0; i < 50000; i++)
			        s += "<url>\n  <loc>https://www.example.com/section/" +
			             std::to_string(i % 97) + "/page-" + std::to_string(i) +
			             ".html</loc>\n  <lastmod>2024-05-01T12:00:00+00:00</lastmod>\n"
			             "  <changefreq>weekly</changefreq>\n  "
			             "<priority>0.8</priority>\n</url>\n";
		        return s + "</urlset>\n";
	        }(),
	        [] {
		        std::string s = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
		                        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n"
		                        "<title>News</title>\n<link>https://www.example.com/</link>\n";
		        // Each item holds four URLs: link, guid, comments and the enclosure's url
		        // attribute. With the channel link and the xmlns:dc declaration, sax_collector
		        // gathers 4 * 10,000 + 2 = 40,002 values.
		        for (int i = 0; i < 10000; i++) {
			        std::string u = "https://www.example.com/news/" + std::to_string(i);
			        s += "<item>\n  <title>Item " + std::to_string(i) + "</title>\n  <link>" + u +
			             "</link>\n  <guid isPermaLink=\"true\">" + u + "</guid>\n  <comments>" +
			             u + "#comments</comments>\n  <description>Some words about item " +
			             std::to_string(i) +
			             " and what it says.</description>\n  <enclosure url=\"" + u +
			             ".mp3\" length=\"12345\" type=\"audio/mpeg\"/>\n  <dc:creator>A. "
			             "Writer</dc:creator>\n"
			             "</item>\n";
		        }
		        return s + "</channel>\n</rss>\n";
	        }(),
	        [] {
		        std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
		                        "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n<title>News</title>\n"
		                        "<link href=\"https://www.example.com/\"/>\n<id>urn:uuid:feed</id>\n";
		        // Each entry gives three values: the link's href, the id and the category's
		        // scheme. The feed adds its own link, id and default namespace, so sax_collector
		        // gathers 3 * 10,000 + 3 = 30,003 values.
		        for (int i = 0; i < 10000; i++) {
			        std::string u = "https://www.example.com/news/" + std::to_string(i);
			        s += "<entry>\n  <title>Entry " + std::to_string(i) +
			             "</title>\n  <link rel=\"alternate\" href=\"" + u +
			             "\"/>\n  <id>tag:example.com,2024:" + std::to_string(i) +
			             "</id>\n  <updated>2024-05-01T12:00:00Z</updated>\n  <summary>Some "
			             "words about entry " +
			             std::to_string(i) +
			             ".</summary>\n  <category scheme=\"https://www.example.com/tags\" "
			             "term=\"t\"/>\n</entry>\n";
		        }
		        return s + "</feed>\n";
	        }(),
	};
	return docs[kind];
}

// The urls argument is the count of one pass. The "urls" counter turns it into a rate over all
// iterations, while "found" shows it as it is, so that scanners of the same document can be
// checked against each other.
void set_rates(benchmark::State &state, const std::string &doc, long urls)
{
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
	state.counters["urls"] =
	        benchmark::Counter((double)state.iterations() * (double)urls, benchmark::Counter::kIsRate);
	state.counters["found"] = (double)urls;
}

long scan_zelk(doc_kind kind, const std::string &doc)
{
	// Both start as null because the feed scanners are given no sitemaps vector, and it then stays
	// null. Freeing the vectors is part of each timed pass, as destroying the collected strings is
	// for libxml2.
	zelk_vector *urls = nullptr, *sitemaps = nullptr;
	if (kind == sitemap)
		zelk_sitemap_get_urls_inline(doc.c_str(), &urls, &sitemaps);
	else if (kind == rss)
		zelk_rss_get_urls_inline(doc.c_str(), &urls);
	else
		zelk_atom_get_urls_inline(doc.c_str(), &urls);
	long n = zelk_vector_size(urls) + zelk_vector_size(sitemaps);
	zelk_vector_free(&urls);
	zelk_vector_free(&sitemaps);
	return n;
}

void BM_scan(benchmark::State &state, doc_kind kind)
{
	const std::string &doc = document(kind);
	long urls = 0;
	// The assignment inside DoNotOptimize keeps the last count for set_rates after the loop.
	for (auto _ : state)
		benchmark::DoNotOptimize(urls = scan_zelk(kind, doc));
	set_rates(state, doc, urls);
}

void BM_memchr_floor(benchmark::State &state, doc_kind kind)
{
	const std::string &doc = document(kind);
	for (auto _ : state) {
		long tags = 0;
		// Each search starts one byte after the last hit and covers what is left of the document,
		// until memchr returns null and ends the loop.
		for (const char *p = doc.data(), *end = p + doc.size();
		     (p = (const char *)memchr(p, '<', end - p)); p++)
			tags++;
		benchmark::DoNotOptimize(tags);
	}
	// The floor counts tags, not URLs, so one scan after the timed loop supplies the URL count and
	// its rate has the same unit as the others.
	set_rates(state, doc, scan_zelk(kind, doc));
}

// libxml2's SAX2 callbacks collecting the same values as copies: text of the named elements
// (for the sitemap only /urlset/url/loc), the named attributes and the namespace declarations.
struct sax_collector {
	// The parser's callbacks share this state. A start tag updates depth and open_url and decides
	// in_value, text is appended to the last element of values while in_value is set, and an end
	// tag closes the value again.
	doc_kind kind;
	std::vector<std::string> values;
	int depth = 0;
	// open_url tells whether the latest element at depth 2 was a url. It is left alone at deeper
	// levels, so it still holds when the loc inside is tested.
	bool in_value = false, open_url = false;

	// Expects depth and open_url to be updated for this element already. In the sitemap urlset is
	// at depth 1, url at 2 and loc at 3. Feeds are matched by name at any depth, so the channel's
	// own link counts as well.
	bool text_element(const char *name) const
	{
		if (kind == sitemap)
			return depth == 3 && open_url && !strcmp(name, "loc");
		if (kind == rss)
			return !strcmp(name, "guid") || !strcmp(name, "link") || !strcmp(name, "comments") ||
			       !strcmp(name, "docs");
		return !strcmp(name, "icon") || !strcmp(name, "id") || !strcmp(name, "logo");
	}
	bool url_attribute(const char *name) const
	{
		static const char *const rss_names[] = {"url", "href", "src", "domain"};
		static const char *const atom_names[] = {"href", "uri", "src", "scheme"};
		// Called for feeds alone, as the start callback returns early for a sitemap. Both arrays
		// must have the same length for the conditional expression to yield an array the loop can
		// walk.
		for (const char *n : kind == rss ? rss_names : atom_names)
			if (!strcmp(name, n))
				return true;
		return false;
	}
};

long scan_libxml2(doc_kind kind, const std::string &doc)
{
	// Callbacks left null are skipped by the parser. The magic number in initialized is what makes
	// libxml2 use the namespace-aware start and end callbacks.
	xmlSAXHandler sax{};
	sax.initialized = XML_SAX2_MAGIC;
	sax.startElementNs = [](void *ctx, const xmlChar *name, const xmlChar *, const xmlChar *,
	                        int nb_namespaces, const xmlChar **namespaces, int nb_attributes, int,
	                        const xmlChar **attributes) {
		auto c = static_cast<sax_collector *>(ctx);
		// Depth has to be raised first, because the tests below count the root element as 1.
		c->depth++;
		if (c->depth == 2)
			c->open_url = !strcmp((const char *)name, "url");
		c->in_value = c->text_element((const char *)name);
		// Starts an empty string for the characters callback to fill. An element without text
		// therefore still counts as one value.
		if (c->in_value)
			c->values.emplace_back();
		if (c->kind == sitemap)
			return;
		// libxml2 passes namespaces as pairs of prefix and URI, so the odd indexes hold the URIs.
		// Just those declared on this element are passed.
		for (int i = 0; i < nb_namespaces; i++)
			c->values.emplace_back((const char *)namespaces[2 * i + 1]);
		// Attributes come as groups of five pointers: local name, prefix, URI, start of the value
		// and its end. The value is not null-terminated, so the string is built from the two ends.
		// For the second attribute these are indexes 8 and 9, with the name at 5.
		for (int i = 0; i < nb_attributes; i++)
			if (c->url_attribute((const char *)attributes[5 * i]))
				c->values.emplace_back((const char *)attributes[5 * i + 3],
				                       (const char *)attributes[5 * i + 4]);
	};
	sax.endElementNs = [](void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
		auto c = static_cast<sax_collector *>(ctx);
		c->depth--;
		// There is no stack of open values: once a child element has ended, further text of its
		// parent is not collected.
		c->in_value = false;
	};
	sax.characters = [](void *ctx, const xmlChar *text, int len) {
		auto c = static_cast<sax_collector *>(ctx);
		// The parser may deliver one text in several pieces, so each is appended to the open value
		// rather than stored as a new one.
		if (c->in_value)
			c->values.back().append((const char *)text, len);
	};
	sax_collector c;
	c.kind = kind;
	xmlSAXUserParseMemory(&sax, &c, doc.data(), (int)doc.size());
	return (long)c.values.size();
}

void BM_libxml2_sax(benchmark::State &state, doc_kind kind)
{
	const std::string &doc = document(kind);
	long urls = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(urls = scan_libxml2(kind, doc));
	set_rates(state, doc, urls);
}

// The second argument becomes part of the benchmark's name, the third is the doc_kind passed on.
// Floor, zelk and libxml2 follow each other per document, so their results stand together.
BENCHMARK_CAPTURE(BM_memchr_floor, sitemap, sitemap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan, sitemap, sitemap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_libxml2_sax, sitemap, sitemap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_memchr_floor, rss, rss)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan, rss, rss)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_libxml2_sax, rss, rss)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_memchr_floor, atom, atom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan, atom, atom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_libxml2_sax, atom, atom)->Unit(benchmark::kMillisecond);

// ---- robots.txt ----

constexpr int robots_rules = 5000;

// Ten groups of 500 rules, alternating between '*', the client and others, with the comments,
// Allow lines and sitemaps such files carry.
const std::string &robots_text()
{
	static const std::string text = [] {
		// Taken as g % 5 over ten groups, '*' gets groups 0, 4, 5 and 9, and each of the other
		// names gets two; zelk2 has groups 1 and 6.
		static const char *const agents[] = {"*", "zelk2", "Googlebot", "Bingbot", "*"};
		std::string t = "# robots.txt\nSitemap: https://www.example.com/sitemap.xml\n\n";
		for (int g = 0; g < 10; g++) {
			t += "User-agent: ";
			t += agents[g % 5];
			t += "\n";
			for (int i = 0; i < robots_rules / 10; i++) {
				// Numbers the rules through all groups, so that paths do not repeat. Group 3, rule
				// 7 is n = 1507 and gives /archive/52/item-1507.html.
				int n = g * (robots_rules / 10) + i;
				// Adds ten Allow lines per group, 100 in all. They come on top of robots_rules,
				// which counts the Disallow lines.
				if (i % 50 == 0)
					t += "# section " + std::to_string(n) + "\nAllow: /public/" +
					     std::to_string(n) + "/\n";
				t += "Disallow: /archive/" + std::to_string(n % 97) + "/item-" +
				     std::to_string(n) + ".html\n";
			}
			t += "Crawl-delay: 5\n\n";
		}
		return t;
	}();
	return text;
}

// The rate is based on all 5,000 Disallow lines of the text, whether or not a parser keeps those
// of other agents, so the three benchmarks divide by the same work.
void set_rules(benchmark::State &state, const std::string &text)
{
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
	state.counters["rules"] =
	        benchmark::Counter((double)state.iterations() * robots_rules, benchmark::Counter::kIsRate);
}

void BM_robots_parse(benchmark::State &state)
{
	const std::string &text = robots_text();
	for (auto _ : state) {
		zelk_robots *r;
		// A nonzero return is an error. On success the result is freed within the timed loop, so
		// the time covers building and releasing it.
		if (zelk_robots_parse(&r, text.c_str(), "zelk2")) {
			state.SkipWithError("parse failed");
			return;
		}
		benchmark::DoNotOptimize(r);
		zelk_robots_free(&r);
	}
	set_rules(state, text);
}
BENCHMARK(BM_robots_parse)->Unit(benchmark::kMicrosecond);

// len must be the length of name. The colon is tested after the name has matched, so line[len] is
// at most the terminating null. "Disallow: /x" with 8 matches because line[8] is the colon.
bool field_is(const char *line, const char *name, size_t len)
{
	while (*line == ' ' || *line == '\t')
		line++;
	return !strncasecmp(line, name, len) && line[len] == ':';
}

// Splits the lines and matches the three field names, storing nothing.
void BM_robots_floor_split_and_match(benchmark::State &state)
{
	const std::string &text = robots_text();
	for (auto _ : state) {
		size_t fields = 0;
		// The text ends with a newline, so the last round looks at an empty string, strchr finds
		// nothing and the null pointer ends the loop. A line adds at most one: 10 agents, 5,000
		// Disallow lines and one Sitemap give 5,011.
		for (const char *line = text.c_str(); line;) {
			fields += field_is(line, "User-agent", 10) || field_is(line, "Disallow", 8) ||
			          field_is(line, "Sitemap", 7);
			if ((line = strchr(line, '\n')))
				line++;
		}
		benchmark::DoNotOptimize(fields);
	}
	set_rules(state, text);
}
BENCHMARK(BM_robots_floor_split_and_match)->Unit(benchmark::kMicrosecond);

// Each iteration starts python3, which parses the file a number of times and prints the seconds
// one parse took.
void BM_robots_python_robotparser(benchmark::State &state)
{
	// Must outlive the loop, since each python3 process opens the file again.
	zelk_test::temp_dir dir;
	std::string file = dir.write("robots.txt", robots_text());
	// The path follows the closing quote and so arrives as sys.argv[1]; it is not quoted for the
	// shell. Reading and splitting the file come before the clock starts, and the printed number
	// is the mean of 20 parses.
	std::string cmd = "python3 -c '\n"
	                  "import sys, time, urllib.robotparser\n"
	                  "lines = open(sys.argv[1], encoding=\"utf-8\").read().splitlines()\n"
	                  "t = time.perf_counter()\n"
	                  "for _ in range(20):\n"
	                  "    urllib.robotparser.RobotFileParser().parse(lines)\n"
	                  "print((time.perf_counter() - t) / 20)\n' " +
	                  file;
	for (auto _ : state) {
		FILE *p = popen(cmd.c_str(), "r");
		double seconds = 0;
		bool ok = p && fscanf(p, "%lf", &seconds) == 1;
		// pclose comes first in the condition so that the process is reaped even when no number
		// could be read. Success needs both the number and exit status 0.
		if (p)
			ok = pclose(p) == 0 && ok;
		if (!ok || seconds <= 0) {
			state.SkipWithError("python3 with urllib.robotparser did not run");
			return;
		}
		state.SetIterationTime(seconds);
	}
	set_rules(state, robots_text());
}
// The iteration count is fixed because the reported times are far shorter than the real ones: left
// to choose, the library would start very many interpreters to fill its minimum time.
BENCHMARK(BM_robots_python_robotparser)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
