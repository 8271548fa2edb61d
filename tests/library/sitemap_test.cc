// Sitemap, RSS and Atom scanners: the spans found in documents, checked against their offsets,
// cut and malformed documents, and the memory-failure paths.
#include "failmalloc.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace zelk_test;

namespace
{

// Feeds small documents to the three scanners and compares each span found, both its text and its
// offset in the document. run() picks the scanner by kind and notes whether empty vectors came
// back as NULL; take() then copies the spans into strings and frees the vectors. The spans point
// into the caller's text, so the document has to outlive them, and take() checks their bounds
// before reading. The same table serves twice, once plainly and once with allocations failing, and
// large documents follow.
enum scanner { sitemap, rss, atom };
using spans = std::vector<std::pair<std::string, size_t>>; // text and offset in the document

struct scan_case {
	const char *name;
	scanner kind;
	const char *doc;
	// The RSS and Atom scanners give one list, so sitemap_urls stays empty in their rows.
	spans urls, sitemap_urls;
};

// Reads and frees a result vector, checking that every span lies inside the document.
spans take(zelk_vector **v, const char *doc)
{
	spans out;
	size_t doc_len = strlen(doc);
	for (int i = 0; i < zelk_vector_size(*v); i++) {
		auto span = static_cast<const zelk_text_span *>(zelk_vector_get(*v, i));
		EXPECT_TRUE(span && span->p >= doc && span->p + span->len <= doc + doc_len);
		// The test is repeated because EXPECT_TRUE does not stop the loop, and copying a span
		// outside the document would read foreign memory.
		if (span && span->p >= doc && span->p + span->len <= doc + doc_len)
			out.emplace_back(std::string(span->p, span->len), span->p - doc);
	}
	zelk_vector_free(v);
	return out;
}

struct result {
	spans urls, sitemap_urls;
	// True when each vector is NULL exactly if it holds nothing; an allocated vector without spans
	// makes it false.
	bool null_when_empty = true;
};

result run(scanner kind, const char *doc)
{
	// Both start as NULL, and for RSS and Atom sitemaps is never handed out, so it stays NULL and
	// counts as empty below.
	zelk_vector *urls = nullptr, *sitemaps = nullptr;
	if (kind == sitemap)
		zelk_sitemap_get_urls_inline(doc, &urls, &sitemaps);
	else if (kind == rss)
		zelk_rss_get_urls_inline(doc, &urls);
	else
		zelk_atom_get_urls_inline(doc, &urls);
	result r;
	// This has to be worked out before take() runs, which frees the vectors. NULL with size 0
	// gives true == true; an allocated vector of size 0 gives false == true and fails the check.
	r.null_when_empty = (urls == nullptr) == (zelk_vector_size(urls) == 0) &&
	                    (sitemaps == nullptr) == (zelk_vector_size(sitemaps) == 0);
	r.urls = take(&urls, doc);
	r.sitemap_urls = take(&sitemaps, doc);
	return r;
}

// Offsets count bytes from the start of the document to the trimmed value. In the first row the
// tags urlset, url and loc take 8 + 5 + 5 = 18 bytes and one blank follows, hence 19. Trimming can
// leave an empty span at the end: five blanks give offset 23. A comment splits a value in two: the
// first part starts at 18 and ends at 27, the comment takes 10 bytes, and b starts at 37.
const scan_case cases[] = {
        {"sitemap: page url trimmed",
         sitemap,
         "<urlset><url><loc> http://h/a </loc></url></urlset>",
         {{"http://h/a", 19}},
         {}},
        {"sitemap: index",
         sitemap,
         "<sitemapindex><sitemap><loc>http://h/s.xml</loc></sitemap></sitemapindex>",
         {},
         {{"http://h/s.xml", 28}}},
        {"sitemap: upper-case names", sitemap, "<URLSET><URL><LOC>x</LOC></URL></URLSET>", {{"x", 18}}, {}},
        {"sitemap: prefixed names", sitemap, "<s:urlset><s:url><s:loc>x</s:loc></s:url></s:urlset>", {}, {}},
        {"sitemap: blanks only", sitemap, "<urlset><url><loc> \t\r\n </loc></url></urlset>", {{"", 23}}, {}},
        {"sitemap: exact paths only",
         sitemap,
         "<?xml version='1.0'?><urlset "
         "xmlns='http://h/ns'><url><loc>http://h/1</loc><image:image><image:loc>http://h/i</image:loc></"
         "image:image></url><sitemap><loc>http://h/no</loc></sitemap></urlset><loc>http://h/top</loc>",
         {{"http://h/1", 59}},
         {}},
        {"sitemap: both kinds",
         sitemap,
         "<urlset><url><loc>http://h/p</loc></url></urlset><sitemapindex><sitemap><loc>http://h/s</loc></"
         "sitemap></sitemapindex>",
         {{"http://h/p", 18}},
         {{"http://h/s", 77}}},
        {"sitemap: split by a comment",
         sitemap,
         "<urlset><url><loc>http://h/<!-- c -->b</loc></url></urlset>",
         {{"http://h/", 18}, {"b", 37}},
         {}},
        {"sitemap: cut in an end tag",
         sitemap,
         "<urlset><url><loc>http://h/1</loc></url><url><loc>http://h/2</lo",
         {{"http://h/1", 18}, {"http://h/2", 50}},
         {}},
        {"sitemap: cut in a start tag",
         sitemap,
         "<urlset><url><loc>http://h/1</loc></url><url><loc",
         {{"http://h/1", 18}},
         {}},
        {"sitemap: CDATA is a declaration",
         sitemap,
         "<urlset><url><loc><![CDATA[http://h/c]]></loc></url></urlset>",
         {},
         {}},
        {"rss: the feed",
         rss,
         "<rss "
         "xmlns:dc='http://h/dc'><channel><link>http://h/</link><item><guid>g1</guid></item></channel></rss>",
         {{"http://h/dc", 15}, {"http://h/", 43}, {"g1", 71}},
         {}},
        {"rss: attributes and elements",
         rss,
         "<rss xmlns='http://h/ns' "
         "version='2.0'><channel><DOCS>http://h/docs</DOCS><title>http://h/t</title><item><enclosure "
         "URL='http://h/e.mp3' type='audio/mpeg'/><source url=\"http://h/src\">s</source><category "
         "Domain='http://h/cat'>c</category><Comments>http://h/c</Comments><a><b><Link> http://h/deep "
         "</Link></b></a><img SRC='i.png' title='no'/><x href='hv' xmlnsx='no' "
         "XMLNS:Media='http://h/m'/><description>http://h/d</description><guid "
         "isPermaLink='true'>http://h/g</guid></item></channel></rss>",
         {{"http://h/ns", 12},
          {"http://h/docs", 54},
          {"http://h/e.mp3", 121},
          {"http://h/src", 169},
          {"http://h/cat", 211},
          {"http://h/c", 247},
          {"http://h/deep", 281},
          {"i.png", 320},
          {"hv", 348},
          {"http://h/m", 377},
          {"http://h/g", 452}},
         {}},
        {"rss: split by a child",
         rss,
         "<rss><link>http://h/<b />x</link></rss>",
         {{"http://h/", 11}, {"x", 25}},
         {}},
        {"atom: the feed",
         atom,
         "<feed><link href='http://h/a'/><id>urn:x</id><title>t</title></feed>",
         {{"http://h/a", 18}, {"urn:x", 35}},
         {}},
        {"atom: attributes and elements",
         atom,
         "<feed xmlns='http://www.w3.org/2005/Atom' "
         "xmlns:media='http://h/m'><icon>http://h/i.ico</icon><LOGO>http://h/l.png</LOGO><subtitle>http://h/"
         "no</subtitle><entry><category scheme='http://h/s' term='t'/><x URI='http://h/xu' "
         "url='no'/><content type='image/png' src='http://h/c'/><media:thumbnail url='no'/><Id> tag:1 "
         "</Id><link rel='alternate' HREF='http://h/e'/></entry></feed>",
         {{"http://www.w3.org/2005/Atom", 13},
          {"http://h/m", 55},
          {"http://h/i.ico", 73},
          {"http://h/l.png", 100},
          {"http://h/s", 178},
          {"http://h/xu", 208},
          {"http://h/c", 262},
          {"tag:1", 307},
          {"http://h/e", 346}},
         {}},

};

} // namespace

TEST(Scanners, Documents)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		result r = run(c.kind, c.doc);
		EXPECT_EQ(r.urls, c.urls);
		EXPECT_EQ(r.sitemap_urls, c.sitemap_urls);
		EXPECT_TRUE(r.null_when_empty);
	}
}

TEST(Scanners, NullArguments)
{
	zelk_vector *urls = reinterpret_cast<zelk_vector *>(1), *sitemaps = urls;
	zelk_sitemap_get_urls_inline(nullptr, &urls, &sitemaps);
	EXPECT_EQ(urls, nullptr);
	EXPECT_EQ(sitemaps, nullptr);
	// Preset again before the call, since the NULL left by the one before would let the check pass
	// even if this one wrote nothing.
	urls = reinterpret_cast<zelk_vector *>(1);
	zelk_rss_get_urls_inline(nullptr, &urls);
	EXPECT_EQ(urls, nullptr);
	urls = reinterpret_cast<zelk_vector *>(1);
	zelk_atom_get_urls_inline(nullptr, &urls);
	EXPECT_EQ(urls, nullptr);
	// missing out-parameters are left alone
	const char *doc = "<urlset><url><loc>x</loc></url></urlset>";
	zelk_sitemap_get_urls_inline(doc, nullptr, &sitemaps);
	EXPECT_EQ(sitemaps, nullptr);
	// The document does hold a page URL, and urls is still expected NULL: with one of its two
	// out-parameters missing, the sitemap scanner gives back nothing in the other.
	zelk_sitemap_get_urls_inline(doc, &urls, nullptr);
	EXPECT_EQ(urls, nullptr);
	zelk_rss_get_urls_inline(doc, nullptr);
	zelk_atom_get_urls_inline(doc, nullptr);
}

// A span that cannot be allocated is dropped and the scan goes on; the vectors are NULL until
// the first span is stored.
TEST(Scanners, FailingAllocations)
{
	for (const auto &c : cases) {
		// With fewer than two spans the check that at most one is lost could not fail: 0 found + 1
		// is already at least 1.
		if (c.urls.size() + c.sitemap_urls.size() < 2)
			continue;
		SCOPED_TRACE(c.name);
		for_each_failing_allocation([&](long fail_at) {
			result r;
			{
				failing_allocator fail(fail_at);
				r = run(c.kind, c.doc);
			}
			EXPECT_TRUE(r.null_when_empty);
			EXPECT_LE(r.urls.size(), c.urls.size());
			EXPECT_LE(r.sitemap_urls.size(), c.sitemap_urls.size());
			// one failed allocation costs at most one span
			EXPECT_GE(r.urls.size() + r.sitemap_urls.size() + 1,
			          c.urls.size() + c.sitemap_urls.size());
			// what is found is in order, a subsequence of the whole result
			for (const auto &[found, all] :
			     {std::pair{&r.urls, &c.urls}, std::pair{&r.sitemap_urls, &c.sitemap_urls}}) {
				// j walks the full result once and is not set back. With A, B, C expected and A, C
				// found, A matches at 0, B is skipped and C matches at 2; with C found before A, j
				// is already 3 when A is looked for and the check below fails.
				size_t j = 0;
				for (const auto &s : *found) {
					while (j < all->size() && (*all)[j] != s)
						j++;
					EXPECT_LT(j, all->size()) << s.first;
					// Steps past the match, so one expected span cannot account for two found
					// ones.
					j++;
				}
			}
		});
	}
}

// A megabyte value, or a document of many small ones, is read in one pass.
TEST(Scanners, LargeDocuments)
{
	const size_t mib = 1 << 20;
	std::string blanks = "<urlset><url><loc>" + std::string(mib, ' ') + "x" + std::string(mib, ' ') +
	                     "</loc></url></urlset>";
	result r = run(sitemap, blanks.c_str());
	// 18 bytes of tags and the megabyte of blanks come before the x; the blanks after it have to
	// be trimmed as well.
	EXPECT_EQ(r.urls, (spans{{"x", 18 + mib}}));

	std::string many = "<urlset>";
	for (int i = 0; i < 50000; i++)
		many += "<url><loc>http://h/" + std::to_string(i) + "</loc></url>";
	many += "</urlset>";
	r = run(sitemap, many.c_str());
	ASSERT_EQ(r.urls.size(), 50000u);
	// The counter starts at 0, so the last of 50000 entries is number 49999.
	EXPECT_EQ(r.urls.back().first, "http://h/49999");
}
