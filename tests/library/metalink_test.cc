// Metalink parser: both versions' names, pending values, the one file taken, text decoding,
// number limits, failures and memory failure.
#include "failmalloc.h"
#include "log_capture.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

// Frees the record when the scope ends, also when an assertion leaves the test early. p may be
// null after a failed parse. Keep one holder per record, since each one frees what it points to.
struct holder {
	zelk_metalink *m;
	explicit holder(zelk_metalink *p) : m(p) {}
	~holder() { zelk_metalink_free(&m); }
};

// The record as lines: "name=", "size=", then "hash", "piece" and "mirror" lines in order.
std::string describe(const zelk_metalink *m)
{
	// Lets a failed parse show up as a text mismatch instead of a crash.
	if (!m)
		return "NULL";
	std::string s = "name=" + std::string(m->name ? m->name : "(none)") +
	                " size=" + std::to_string(m->size) + "\n";
	for (int i = 0; i < zelk_vector_size(m->hashes); i++) {
		auto h = static_cast<const zelk_metalink_hash *>(zelk_vector_get(m->hashes, i));
		s += "hash " + std::string(h->type) + ":" + h->hash_hex + "\n";
	}
	for (int i = 0; i < zelk_vector_size(m->pieces); i++) {
		auto p = static_cast<const zelk_metalink_piece *>(zelk_vector_get(m->pieces, i));
		s += "piece " + std::string(p->hash.type) + ":" + p->hash.hash_hex + "@" +
		     std::to_string(p->position) + "+" + std::to_string(p->length) + "\n";
	}
	for (int i = 0; i < zelk_vector_size(m->mirrors); i++) {
		auto r = static_cast<const zelk_metalink_mirror *>(zelk_vector_get(m->mirrors, i));
		// The quotes make an empty location visible as '' and would expose stray blanks.
		s += "mirror " + std::string(r->iri->uri) + " p" + std::to_string(r->priority) + " '" +
		     r->location + "'\n";
	}
	return s;
}

// Version 4 has the file elements directly under the root, so body is one or more of them.
std::string v4(const std::string &body)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink "
	       "xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" +
	       body + "\n</metalink>\n";
}

// Version 3 wraps the file elements in a files element, added here so that both helpers take the
// same kind of body.
std::string v3(const std::string &body)
{
	return "<?xml version=\"1.0\"?>\n<metalink version=\"3.0\" "
	       "xmlns=\"http://www.metalinker.org/\">\n<files>\n" +
	       body + "\n</files>\n</metalink>\n";
}

// 128 hex digits, the full length of a SHA-512 digest, so a buffer sized for a shorter digest
// would cut it.
const std::string sha512_abc = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// One document and the exact describe() text it must give. Rows are independent, and the name is
// what a failure prints.
struct record_case {
	const char *name;
	// Several rows depend on attribute values waiting for the next element that is kept. The ftp
	// mirror is dropped, so its location de and priority 1 go to the http mirror after it. An
	// empty md5 hash likewise leaves its type to the untyped hash that follows, while an untyped
	// hash with nothing waiting is dropped. In the piece length row, d has no type of its own and
	// takes the sha-1 of an earlier block that added no pieces.
	std::string text;
	// A mirror without a usable priority shows p999999: 0, -5, abc and 1234567 all end there,
	// while 12abc is read as 12. A missing location shows as '-' for the first mirror and as ''
	// for later ones; deu is cut to de, and 1x is refused.
	std::string expected;
};

// Piece positions are the running sum of lengths, so the third 1024-byte piece starts at 2048, and
// its length is not trimmed to the file size of 3000. In the INT64_MAX row two pieces of
// 4611686018427387903 end at 9223372036854775806. A third would pass the limit and is left out,
// and so is the later one-byte piece, although it alone would still fit.
const record_case record_cases[] = {
        {"version 4",
         v4("<file name=\"f.iso\"><size>3000</size><hash type=\"sha-256\">\n  aa11\n</hash>"
            "<pieces length=\"1024\" type=\"sha-1\"><hash>p1</hash><hash>p2</hash><hash>p3</hash></pieces>"
            "<url priority=\"2\">http://a.example/f.iso</url><url location=\"de\" "
            "priority=\"1\">https://b.example/f.iso</url>"
            "</file>"),
         "name=f.iso size=3000\nhash sha-256:aa11\npiece sha-1:p1@0+1024\npiece sha-1:p2@1024+1024\n"
         "piece sha-1:p3@2048+1024\nmirror http://a.example/f.iso p2 '-'\nmirror https://b.example/f.iso p1 "
         "'de'\n"},
        {"version 3, whose url takes preference only",
         v3("<file name=\"f.iso\"><size>3000</size><verification><hash type=\"sha-256\">aa11</hash>"
            "<pieces length=\"1024\" "
            "type=\"sha-1\"><hash>p1</hash><hash>p2</hash><hash>p3</hash></pieces></verification>"
            "<resources><url preference=\"2\">http://a.example/f.iso</url>"
            "<url location=\"de\" preference=\"1\">https://b.example/f.iso</url>"
            "<url priority=\"5\">http://c.example/f.iso</url></resources></file>"),
         "name=f.iso size=3000\nhash sha-256:aa11\npiece sha-1:p1@0+1024\npiece sha-1:p2@1024+1024\n"
         "piece sha-1:p3@2048+1024\nmirror http://a.example/f.iso p2 '-'\nmirror https://b.example/f.iso p1 "
         "'de'\n"
         "mirror http://c.example/f.iso p999999 ''\n"},
        {"version 4 reads preference too, and names in any case",
         "<MetaLink><FILE NAME=\"x\"><SIZE>5</SIZE><URL PREFERENCE=\"3\" LOCATION=\" "
         "fr\">http://h/x</URL></FILE></MetaLink>",
         "name=x size=5\nmirror http://h/x p3 'fr'\n"},
        {"a dropped mirror's location and priority carry to the next",
         v4("<file name=\"f\"><url location='de' priority='1'>ftp://h/f</url><url>http://h/f</url></file>"),
         "name=f size=0\nmirror http://h/f p1 'de'\n"},
        {"location '-' for the first mirror only, two letters at most",
         v4("<file name=\"f\"><url>http://h/1</url><url>http://h/2</url><url "
            "location=\"deu\">http://h/3</url>"
            "<url location=\"1x\">http://h/4</url></file>"),
         "name=f size=0\nmirror http://h/1 p999999 '-'\nmirror http://h/2 p999999 ''\nmirror http://h/3 "
         "p999999 'de'\n"
         "mirror http://h/4 p999999 ''\n"},
        {"priorities outside 1..999999 or not numbers",
         v4("<file name=\"f\"><url priority=\"0\">http://h/1</url><url priority=\"-5\">http://h/2</url>"
            "<url priority=\"abc\">http://h/3</url><url priority=\"1234567\">http://h/4</url>"
            "<url priority=\" 999999\">http://h/5</url><url priority=\"12abc\">http://h/6</url></file>"),
         "name=f size=0\nmirror http://h/1 p999999 '-'\nmirror http://h/2 p999999 ''\nmirror http://h/3 "
         "p999999 ''\n"
         "mirror http://h/4 p999999 ''\nmirror http://h/5 p999999 ''\nmirror http://h/6 p12 ''\n"},
        {"a SHA-512 digest is kept whole",
         v4("<file name=\"f\"><hash type=\"sha-512\">" + sha512_abc +
            "</hash><pieces type=\"sha-512\" length=\"3\"><hash>" + sha512_abc + "</hash></pieces></file>"),
         "name=f size=0\nhash sha-512:" + sha512_abc + "\npiece sha-512:" + sha512_abc + "@0+3\n"},
        {"a digest type of at most 15 characters, the first word",
         v4("<file name=\"f\"><hash type=\" sha-256 x\">a b</hash><hash type=\"abcdefghijklmnopqrs\">c</hash>"
            "<hash>no-type</hash><hash type=\"md5\"></hash><hash>also-no-type</hash></file>"),
         "name=f size=0\nhash sha-256:a\nhash abcdefghijklmno:c\nhash md5:also-no-type\n"},
        {"XML references decoded, in URLs and names",
         v4("<file name=\"d&#xe9;j&#224;\"><url>http://h/f?a=1&amp;b=2&#38;c=&lt;&gt;&quot;&apos;</url>"
            "<url>http://h/&#0;&#xD800;&#x110000;&#65&amp</url></file>"),
         "name=d\xc3\xa9j\xc3\xa0 size=0\nmirror http://h/f?a=1&b=2&c=<>\"' p999999 '-'\n"
         "mirror http://h/&#0;&#xD800;&#x110000;&#65&amp p999999 ''\n"},
        {"names refused, before and after decoding",
         v4("<file name=\"/etc/passwd\"><size>1</size></file><file name=\"./x\"><size>2</size></file>"
            "<file name=\"../x\"/><file name=\"a/../b\"/><file name=\"a/..\"/><file name=\"&#46;&#46;/x\"/>"
            "<file name=\".\"/><file name=\"..\"/><file name=\"\"/><file><size>3</size></file>"),
         "name=(none) size=0\n"},
        {"names accepted", v4("<file name=\"a/b\"/>"), "name=a/b size=0\n"},
        {"names accepted, dots", v4("<file name=\"..x\"/>"), "name=..x size=0\n"},
        {"only the first file with an accepted name makes the record",
         v4("<file name=\"../evil\"><size>1</size><url>http://h/evil</url></file>"
            "<file name=\"f.iso\"><size>3000</size><url>http://h/f.iso</url></file>"
            "<file name=\"f.iso.asc\"><size>490</size><hash "
            "type=\"md5\">00</hash><url>http://h/f.iso.asc</url></file>"),
         "name=f.iso size=3000\nmirror http://h/f.iso p999999 '-'\n"},
        {"a mixed document: a version 3 file before a version 4 one",
         "<metalink><files><file name=\"old\"><size>1</size></file></files><file "
         "name=\"new\"><size>2</size></file>"
         "</metalink>",
         "name=old size=1\n"},
        {"sizes: the last wins, one that does not fit 64 bits is not taken",
         v4("<file name=\"f\"><size>5</size><size>99999999999999999999</size></file>"), "name=f size=5\n"},
        {"sizes: the largest", v4("<file name=\"f\"><size> 9223372036854775807</size></file>"),
         "name=f size=9223372036854775807\n"},
        {"sizes: no number is 0", v4("<file name=\"f\"><size>5</size><size>x</size></file>"),
         "name=f size=0\n"},
        {"character data split by a comment, blank runs carry nothing",
         v4("<file name=\"f\"><size>\n<!-- c -->\n7</size><hash type=\"md5\">\n<!-- c -->\nab</hash>"
            "<url>\n<!-- c -->\n http://h/f \n</url></file>"),
         "name=f size=7\nhash md5:ab\nmirror http://h/f p999999 '-'\n"},
        {"piece positions past 2 and 4 GiB",
         v4("<file name=\"f\"><pieces type=\"sha-1\" "
            "length=\"1073741824\"><hash>a</hash><hash>b</hash><hash>c</hash>"
            "<hash>d</hash><hash>e</hash><hash>f</hash></pieces></file>"),
         "name=f size=0\npiece sha-1:a@0+1073741824\npiece sha-1:b@1073741824+1073741824\n"
         "piece sha-1:c@2147483648+1073741824\npiece sha-1:d@3221225472+1073741824\n"
         "piece sha-1:e@4294967296+1073741824\npiece sha-1:f@5368709120+1073741824\n"},
        {"pieces end at INT64_MAX at most, and none follow one that would pass it",
         v4("<file name=\"f\"><pieces type=\"sha-1\" "
            "length=\"4611686018427387903\"><hash>a</hash><hash>b</hash>"
            "<hash>c</hash></pieces><pieces type=\"md5\" length=\"1\"><hash>d</hash></pieces></file>"),
         "name=f size=0\npiece sha-1:a@0+4611686018427387903\npiece "
         "sha-1:b@4611686018427387903+4611686018427387903\n"},
        {"a piece length that does not fit, is negative or none adds no pieces",
         v4("<file name=\"f\"><pieces type=\"sha-1\" length=\"9223372036854775808\"><hash>a</hash></pieces>"
            "<pieces type=\"sha-1\" length=\"-5\"><hash>b</hash></pieces><pieces "
            "type=\"sha-1\"><hash>c</hash></pieces>"
            "<pieces length=\"10\"><hash>d</hash></pieces></file>"),
         "name=f size=0\npiece sha-1:d@0+10\n"},
        {"nothing outside /metalink/file",
         "<metalink><x><file name=\"f\"/></x><filex name=\"g\"/></metalink>", "name=(none) size=0\n"},
        {"a document cut inside the root gives what was read",
         "<metalink><file name=\"f\"><size>10</size><url>http://h/f</url><url>http://h/g",
         "name=f size=10\nmirror http://h/f p999999 '-'\nmirror http://h/g p999999 ''\n"},
};

TEST(Metalink, Records)
{
	// One capture spans all rows, so none of them may log an error, not even those with refused
	// names, a dropped ftp mirror or a document that is cut short.
	zelk_test::log_capture log;
	for (const auto &c : record_cases) {
		SCOPED_TRACE(c.name);
		// Declared inside the loop, so each record is freed before the next row is parsed.
		holder h(zelk_metalink_parse(c.text.c_str()));
		EXPECT_EQ(describe(h.m), c.expected);
	}
	EXPECT_EQ(log.errors(), "");
}

TEST(Metalink, TheTextIsDecodedAsUtf8)
{
	// The same letter is written once as a character reference and once as raw bytes. U+00E9 is C3
	// A9 in UTF-8, so both must come out as those two bytes.
	holder h(zelk_metalink_parse(
	        v4("<file name=\"f\"><url>http://h/caf&#xe9;</url><url>http://h/\xc3\xa9</url></file>")
	                .c_str()));
	// Has to stop the test here, since the loop below reads two mirrors without checking them.
	ASSERT_EQ(zelk_vector_size(h.m->mirrors), 2);
	// The parsed path has no leading slash: the first mirror gives the word with its accented last
	// letter, the second the accented letter alone.
	for (int i = 0; i < 2; i++)
		EXPECT_STREQ(static_cast<zelk_metalink_mirror *>(zelk_vector_get(h.m->mirrors, i))->iri->path,
		             i ? "\xc3\xa9" : "caf\xc3\xa9");
}

TEST(Metalink, Failures)
{
	zelk_test::log_capture log;
	EXPECT_EQ(zelk_metalink_parse(nullptr), nullptr);
	EXPECT_EQ(log.errors(), "");

	// Cut inside the root tag itself, so there is nothing to return. A document cut later, inside
	// the root element, still gives a record, as the last row of the table shows.
	EXPECT_EQ(zelk_metalink_parse("<metalink"), nullptr);
	EXPECT_EQ(log.errors(), "Error in parsing XML");
	// Emptied so that the count further down sees only messages about the mirrors.
	log.clear();

	// mirrors that do not parse or are not http(s) are dropped with the IRI parser's word
	holder h(zelk_metalink_parse(
	        v4("<file name=\"f\"><url>http://h:99999/x</url><url>ftp://h/f</url><url>  </url></file>")
	                .c_str()));
	// Losing every mirror does not make the parse fail; the file's name is enough for a record.
	ASSERT_NE(h.m, nullptr);
	EXPECT_EQ(describe(h.m), "name=f size=0\n");
	// Only the port message is counted. 99999 lies above the limit of 65535, and the streamed log
	// text shows what else was reported if the count is wrong.
	EXPECT_EQ(log.count_errors("Port number must be in the range 1..65535"), 1) << log.errors();

	// Sorting and freeing accept null, and freeing also accepts the address of a null pointer,
	// which is what holder passes after a failed parse.
	zelk_metalink_sort_mirrors(nullptr);
	zelk_metalink_free(nullptr);
	zelk_metalink *none = nullptr;
	zelk_metalink_free(&none);
}

TEST(Metalink, SortMirrors)
{
	// Document order is 7, 2, none, 1, 7, so sorting has to move entries in both directions and
	// cope with a tie.
	holder h(zelk_metalink_parse(
	        v4("<file name=\"f\"><url priority=\"7\">http://h/7</url><url priority=\"2\">http://h/2</url>"
	           "<url>http://h/none</url><url priority=\"1\">http://h/1</url>"
	           "<url priority=\"7\">http://h/7b</url></file>")
	                .c_str()));
	// Sorts the record's own mirror vector in place, lowest number first. The mirror without a
	// priority counts as 999999 and so ends up last.
	zelk_metalink_sort_mirrors(h.m);
	std::string order;
	for (int i = 0; i < zelk_vector_size(h.m->mirrors); i++)
		order += std::to_string(static_cast<zelk_metalink_mirror *>(zelk_vector_get(h.m->mirrors, i))
		                                ->priority) +
		         " ";
	// Only the numbers are compared, so the order of the two mirrors with priority 7 is left open.
	EXPECT_EQ(order, "1 2 7 7 999999 ");
}

TEST(Metalink, FailingAllocations)
{
	// long enough values to need the heap copy, and every kind of element
	std::string long_url = "http://h/" + std::string(1500, 'a');
	// Has a hash, three pieces and three mirrors, so that allocations for each kind of entry get
	// their turn to fail. The long URL is 1509 characters.
	std::string text = v4(
	        "<file name=\"f.iso\"><size>3000</size><hash type=\"sha-512\">" + sha512_abc +
	        "</hash><pieces length=\"1024\" type=\"sha-1\"><hash>p1</hash><hash>p2</hash><hash>p3</hash>"
	        "</pieces><url priority=\"2\">http://a.example/f.iso</url><url>" +
	        long_url + "</url><url>http://b.example/caf&#xe9;</url></file>");
	zelk_test::log_capture log;
	// The body runs many times over the same text, so it has to start afresh each time. The holder
	// releases whatever was built, complete or not, before the next run.
	long runs = zelk_test::for_each_failing_allocation([&](long) {
		holder h(zelk_metalink_parse(text.c_str()));
		// No record at all is an accepted result when memory fails, so there is nothing further to
		// check in that run.
		if (!h.m)
			return;
		zelk_metalink_sort_mirrors(h.m);
		// A record may have lost entries, but the pieces it has must follow each other from 0
		// without a gap: 0, 1024, 2048. Dropping the middle piece and keeping the third would put
		// wrong data under its hash.
		int64_t next = 0;
		for (int i = 0; i < zelk_vector_size(h.m->pieces); i++) {
			auto p = static_cast<const zelk_metalink_piece *>(zelk_vector_get(h.m->pieces, i));
			EXPECT_EQ(p->position, next);
			next = p->position + p->length;
		}
		// Fewer mirrors are fine after a failed allocation, but there can never be more than the
		// three in the text.
		EXPECT_LE(zelk_vector_size(h.m->mirrors), 3);
	});
	// Guards against the loop ending almost at once, which would leave the checks above passing
	// without having tested much.
	EXPECT_GT(runs, 10);
}

} // namespace
