// HTML URL extraction: URL attributes, srcset, style, meta, BASE and the tag lists.
#include "failmalloc.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The program's compare for tag lists: names and attributes without regard to ASCII case, a
// NULL attribute equal only to NULL.
int compare_filter(const void *a, const void *b)
{
	auto x = static_cast<const zelk_html_tag_filter *>(a),
	     y = static_cast<const zelk_html_tag_filter *>(b);
	int n = zelk_strcasecmp_ascii(x->name, y->name);
	// A difference in names decides alone. With equal names n is 0, so two equal attribute
	// pointers, two NULLs among them, return 0 here, and the next test meets at most one NULL.
	if (n || x->attribute == y->attribute)
		return n;
	// The filter without an attribute sorts first: {"img", NULL} comes before {"img", "src"}.
	// Swapping the arguments flips the sign, which the sorted insert in tags() depends on.
	if (!x->attribute || !y->attribute)
		return x->attribute ? 1 : -1;
	return zelk_strcasecmp_ascii(x->attribute, y->attribute);
}

struct vector_deleter {
	// The free function takes the address of a pointer, so it gets that of the by-value parameter.
	// unique_ptr does not call its deleter for NULL.
	void operator()(zelk_vector *v) const { zelk_vector_free(&v); }
};
using vector_ptr = std::unique_ptr<zelk_vector, vector_deleter>;

// Filters point at string literals: the vector must not free them.
vector_ptr tags(std::vector<zelk_html_tag_filter> *storage)
{
	// An empty list becomes a NULL argument for the parser, not a vector without elements.
	if (storage->empty())
		return nullptr;
	vector_ptr v(zelk_vector_create(4, compare_filter));
	zelk_vector_set_destructor(v.get(), nullptr);
	// The loop variable has to be a reference: the vector stores the address of the element
	// itself. The storage must therefore outlive the vector and must not grow or move while it is
	// in use.
	for (auto &f : *storage)
		zelk_vector_insert_sorted(v.get(), &f);
	return v;
}

struct result_deleter {
	void operator()(zelk_html_parse_result *r) const { zelk_html_free_urls_inline(&r); }
};
using result_ptr = std::unique_ptr<zelk_html_parse_result, result_deleter>;

std::string span(const char *page, zelk_text_span s)
{
	// The offset ties the text to one place in the page. In "<a href=x.html>" the URL gives
	// 'x.html'@8, so an equal string found elsewhere, or copied out of the page, does not pass.
	return "'" + std::string(s.p, s.len) + "'@" + std::to_string(s.p - page);
}

// Each URL as "tag attr 'url'@offset [download 'name'@offset] [inline]"; every span is checked
// to lie inside the page, and URL spans to start in increasing order without overlapping.
std::vector<std::string> describe(const char *page, const zelk_html_parse_result *res, std::string *bad)
{
	std::vector<std::string> lines;
	size_t page_len = strlen(page);
	// next_free is the end of the previous URL. It cannot tell two URLs at the same place apart
	// when the first is empty, since that one ends where it starts; prev_start catches this case.
	const char *next_free = page, *prev_start = nullptr;
	// The end may equal the end of the page, so an empty span right before the terminating NUL
	// still counts as inside.
	auto inside = [&](zelk_text_span s) { return s.p >= page && s.p + s.len <= page + page_len; };
	// A page without URLs has a NULL uris and comes through here too, so the loop relies on the
	// size of NULL not being above 0.
	for (int i = 0; i < zelk_vector_size(res->uris); i++) {
		auto u = static_cast<const zelk_html_url *>(zelk_vector_get(res->uris, i));
		std::string line = std::string(u->tag) + " " + u->attr + " " + span(page, u->url);
		if (u->download.p)
			line += " download " + span(page, u->download);
		if (u->link_inline)
			line += " inline";
		// Faults are collected as text instead of asserted here, so the caller can compare the
		// whole list first and then expect this string to be empty.
		if (!inside(u->url) || (u->download.p && !inside(u->download)))
			*bad += "outside the page: " + line + "\n";
		if (u->url.p < next_free || (i && u->url.p == prev_start))
			*bad += "out of order or overlapping: " + line + "\n";
		prev_start = u->url.p;
		next_free = u->url.p + u->url.len;
		lines.push_back(line);
	}
	return lines;
}

struct url_case {
	const char *name;
	std::string page;
	std::vector<std::string> urls;
	std::vector<zelk_html_tag_filter> follow = {}, ignore = {};
};

void run_cases(const std::vector<url_case> &cases)
{
	// The copy is needed because tags() takes its storage by non-const pointer while the cases are
	// const. It also outlives both filter vectors, which are destroyed before it at the end of the
	// round.
	for (auto c : cases) {
		SCOPED_TRACE(c.name);
		// The buffer ends exactly at the terminating NUL, so reading beyond it leaves the
		// allocation, which a tool such as AddressSanitizer reports. The spans of the result point
		// into this buffer; it is declared before the result and so is freed after it.
		std::unique_ptr<char[]> page(new char[c.page.size() + 1]);
		memcpy(page.get(), c.page.c_str(), c.page.size() + 1);
		vector_ptr follow = tags(&c.follow), ignore = tags(&c.ignore);
		result_ptr res(zelk_html_get_urls_inline(page.get(), follow.get(), ignore.get()));
		// A failed ASSERT returns from run_cases, so the remaining cases of the table are skipped.
		ASSERT_TRUE(res);
		std::string bad;
		EXPECT_EQ(describe(page.get(), res.get(), &bad), c.urls);
		EXPECT_EQ(bad, "");
		// An empty list in the result is not accepted in place of NULL.
		if (c.urls.empty()) {
			EXPECT_EQ(res->uris, nullptr);
		}
	}
}

TEST(HtmlUrl, Attributes)
{
	// The offsets show the trimming: in the first case the quote is at 8, the blank at 9 and the
	// URL at 10. An all-blank value gives an empty URL at its closing quote. In srcset the comma
	// inside the data URL does not split it, while 'b,c' gives two URLs and ",," adds none. The
	// inline flag covers an href standing before its rel. The filter for the long attribute is
	// written in full and matches, although the reported name is cut.
	run_cases({
	        {"download after the URL",
	         "<a href=' x.html ' download='f.txt'>",
	         {"a href 'x.html'@10 download 'f.txt'@29"}},
	        {"download before the URL, and not on the next element",
	         "<a download=' f.txt ' href='x.html'><img src='y.png'>",
	         {"a href 'x.html'@28 download 'f.txt'@14", "img src 'y.png'@46"}},
	        {"blank download", "<area download=' ' href=x>", {"area href 'x'@24"}},
	        {"link rel after the URL",
	         "<link href='a.css' rel='alternate stylesheet'><img src='i.png'>",
	         {"link href 'a.css'@12 inline", "img src 'i.png'@56"}},
	        {"link rel before the URL",
	         "<link rel='next' href='n.html'><link rel=' ICON' href=f.ico>",
	         {"link href 'n.html'@23", "link href 'f.ico'@54 inline"}},
	        {"a beginning of a kind counts", "<link rel=style href=s>", {"link href 's'@21 inline"}},
	        {"srcset",
	         "<img srcset='a.png 1x, data:image/png;base64,AAAA 2x,, b.png'>",
	         {"img srcset 'a.png'@13", "img srcset 'data:image/png;base64,AAAA'@23",
	          "img srcset 'b.png'@55"}},
	        {"srcset of an inline link keeps the flag",
	         "<link rel=preload imagesrcset='a 1x' srcset='b,c'>",
	         {"link srcset 'b'@45 inline", "link srcset 'c'@47 inline"}},
	        {"rarer attributes",
	         "<blockquote cite='c.html'><object classid='x'><video poster='p.jpg'><img "
	         "longdesc='d.html'>",
	         {"blockquote cite 'c.html'@18", "object classid 'x'@43", "video poster 'p.jpg'@61",
	          "img longdesc 'd.html'@83"}},
	        {"all 19 in any case, not alt",
	         "<x ACTION=1 Archive=2 background=3 cite=4 classid=5 code=6 codebase=7 data=8 formaction=9 "
	         "HREF=10 icon=11 longdesc=12 lowsrc=13 manifest=14 poster=15 profile=16 src=17 SrcSet=18 "
	         "usemap=19 alt=20 id=21 ur=22 hrefx=23>",
	         {"x ACTION '1'@10", "x Archive '2'@20", "x background '3'@33", "x cite '4'@40",
	          "x classid '5'@50", "x code '6'@57", "x codebase '7'@68", "x data '8'@75",
	          "x formaction '9'@88", "x HREF '10'@95", "x icon '11'@103", "x longdesc '12'@115",
	          "x lowsrc '13'@125", "x manifest '14'@137", "x poster '15'@147", "x profile '16'@158",
	          "x src '17'@165", "x SrcSet '18'@175", "x usemap '19'@185"}},
	        {"element names are cut to 15",
	         "<averyverylongelement src=u>",
	         {"averyverylongel src 'u'@26"}},
	        {"attribute names are cut to 15",
	         "<x thisisalongattribute=u>",
	         {"x thisisalongattr 'u'@24"},
	         {{"x", "thisisalongattribute"}}},
	        {"base is no URL, the last wins", "<base href='http://h/d/'><base href=' /e/ '>", {}},
	        {"empty after trimming", "<a href='  '>", {"a href ''@11"}},
	        {"cut page keeps what was found", "<a href=x.html><img src=", {"a href 'x.html'@8"}},
	        {"no URLs", "<p class=x>text</p>", {}},
	});
}

TEST(HtmlUrl, TagLists)
{
	const char *page = "<img src=s.png alt=a.png srcset='t.png 2x'><a href=h alt=b>";
	// After the page come the expected URLs, then the follow list, then the ignore list. A follow
	// entry adds to the attributes taken anyway: following img alt still reports src and srcset,
	// and the alt of the a element stays out. A NULL attribute stands for the whole element. An
	// ignore entry wins over a follow entry, as the img src case shows.
	run_cases({
	        {"ignore a whole element", page, {"a href 'h'@51"}, {}, {{"img", nullptr}}},
	        {"ignore one attribute",
	         page,
	         {"img srcset 't.png'@33", "a href 'h'@51"},
	         {},
	         {{"IMG", "SRC"}}},
	        {"follow one attribute",
	         page,
	         {"img src 's.png'@9", "img alt 'a.png'@19", "img srcset 't.png'@33", "a href 'h'@51"},
	         {{"img", "alt"}}},
	        {"follow an element, ignore one of its attributes",
	         page,
	         {"img alt 'a.png'@19", "img srcset 't.png'@33", "a href 'h'@51"},
	         {{"img", nullptr}},
	         {{"img", "src"}}},
	        {"follow a link's rel",
	         "<link rel=icon href=x>",
	         {"link rel 'icon'@10 inline", "link href 'x'@20 inline"},
	         {{"link", nullptr}}},
	});
}

TEST(HtmlUrl, BaseEncodingAndRobots)
{
	// For robots and http-equiv the order inside the element counts: a content standing before its
	// name is not used, and nothing carries over to the next meta. A beginning of the name is
	// enough (r, Content) but a longer one is not (robotsx). The first charset found stays, and a
	// content type without a charset leaves room for a later one.
	const struct {
		const char *page;
		const char *base, *encoding;
		bool follow;
	} cases[] = {
	        {"<base href='http://h/d/'><base href=' /e/ '>", "/e/", nullptr, true},
	        {"<meta name='robots' content='noindex, nofollow'>", nullptr, nullptr, false},
	        {"<meta content='nofollow' name='robots'>", nullptr, nullptr, true},
	        {"<meta name=ROBOTS content='a,,nofollow'>", nullptr, nullptr, true},
	        {"<meta name=r content=' , none'>", nullptr, nullptr, false},
	        {"<meta name=robots content='nofollow ,follow'>", nullptr, nullptr, true},
	        {"<meta name=robotsx content=nofollow>", nullptr, nullptr, true},
	        {"<meta name=robots><meta content=nofollow>", nullptr, nullptr, true},
	        {"<meta http-equiv='Content-Type' content='text/html; charset=ISO-8859-2'><meta "
	         "charset='utf-8'>",
	         nullptr, "ISO-8859-2", true},
	        {"<meta http-equiv=content-type content='text/html'><meta charset=utf-8>", nullptr, "utf-8",
	         true},
	        {"<meta content='text/html; charset=x' http-equiv=Content-Type>", nullptr, nullptr, true},
	        {"<meta http-equiv=Content content='text/html; charset=\"koi8-r\"'>", nullptr, "koi8-r",
	         true},
	        {"<meta http-equiv=Content-Type><meta content='text/html; charset=x'>", nullptr, nullptr,
	         true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.page);
		result_ptr res(zelk_html_get_urls_inline(c.page, nullptr, nullptr));
		ASSERT_TRUE(res);
		if (c.base)
			EXPECT_EQ(std::string(res->base.p, res->base.len), c.base);
		else
			EXPECT_EQ(res->base.p, nullptr);
		// EXPECT_STREQ takes NULL on both sides and treats it as equal only to NULL, so a missing
		// encoding differs from an empty one.
		EXPECT_STREQ(res->encoding, c.encoding);
		EXPECT_EQ(res->follow, c.follow);
		EXPECT_EQ(res->uris, nullptr);
	}

	// A NULL page still yields a record, with no URLs and with following allowed.
	result_ptr empty(zelk_html_get_urls_inline(nullptr, nullptr, nullptr));
	ASSERT_TRUE(empty);
	EXPECT_EQ(empty->uris, nullptr);
	EXPECT_TRUE(empty->follow);
	// Both forms of nothing must be accepted: no pointer to a result, and a pointer to a NULL
	// result.
	zelk_html_free_urls_inline(nullptr);
	zelk_html_parse_result *none = nullptr;
	zelk_html_free_urls_inline(&none);
}

// URLs of style attributes and elements come from the CSS scanner, with spans into the page.
TEST(HtmlUrl, Style)
{
	const char *overlap = "<div style=\"background:url(b.png)\" title=t>";
	// URLs from a style element have an empty attribute name, hence the two blanks after "style".
	// An empty url() is reported as an empty span, here at 47, the closing parenthesis.
	run_cases({
	        {"style attribute", "<div style='background:url(b.png)'>", {"div style 'b.png'@27 inline"}},
	        {"style element with two URLs",
	         "<style>a{background:url(x.png)} b{background:url( 'y.png' )}</style>",
	         {"style  'x.png'@24 inline", "style  'y.png'@51 inline"}},
	        {"import, and an empty URL",
	         "<STYLE>@import 'c.css';</STYLE><p style=\"x:url()\">",
	         {"style  'c.css'@16 inline", "p style ''@47 inline"}},
	        // the style value itself would overlap the URLs inside it
	        {"follow an element with a style",
	         overlap,
	         {"div style 'b.png'@27 inline", "div title 't'@41"},
	         {{"div", nullptr}}},
	        {"follow style itself", overlap, {"div style 'b.png'@27 inline"}, {{"div", "style"}}},
	        {"ignore style", overlap, {}, {}, {{"div", "style"}}},
	});
}

const char mixed_page[] = "<html><head><meta charset=utf-8><base href=/b/>"
                          "<link rel=stylesheet href=s.css><meta name=robots content=nofollow></head>"
                          "<body><a href=one.html download=d>x</a><img srcset='a.png 1x, b.png 2x' src=c.png>"
                          "<script>var a='<a href=no.html>';</script><area href=two.html><a href=three.html>"
                          "<style>p{background:url(p.png)}</style><p style='list-style:url(l.png)'>";

TEST(HtmlUrl, FailingAllocations)
{
	result_ptr full(zelk_html_get_urls_inline(mixed_page, nullptr, nullptr));
	std::string bad;
	std::vector<std::string> all = describe(mixed_page, full.get(), &bad);
	// The nine are s.css, one.html, a.png, b.png, c.png, two.html, three.html, p.png and l.png.
	// The link inside the script text must not be among them.
	ASSERT_EQ(all.size(), 9u);
	EXPECT_EQ(bad, "");

	long runs = zelk_test::for_each_failing_allocation([&](long) {
		result_ptr res(zelk_html_get_urls_inline(mixed_page, nullptr, nullptr));
		// NULL is an accepted outcome, as when the record itself cannot be allocated.
		if (!res)
			return;
		// what is found is the full list with gaps
		std::string bad;
		size_t at = 0;
		for (const auto &line : describe(mixed_page, res.get(), &bad)) {
			// Both lists are walked once, in order. Skipping entries of the full list allows gaps,
			// while a URL that is new, repeated or out of order runs the index to the end and
			// fails the check below.
			while (at < all.size() && all[at] != line)
				at++;
			EXPECT_LT(at, all.size()) << line;
			at++;
		}
		EXPECT_EQ(bad, "");
		// The page says nofollow, and this must hold in whatever result comes back: a failed
		// allocation may lose URLs, but not the ban on following them.
		EXPECT_FALSE(res->follow);
	});
	// the record, the vector, its array and one per URL, and the encoding
	EXPECT_EQ(runs, 13);
}

} // namespace
