/*
 * Tests the streaming decompressor and the table of content encoding names. A body made by
 * encode() goes through decode(), which opens a decompressor, feeds the body in pieces of a chosen
 * size and closes it. The sink collect() and the handler count_error() write to the same
 * collector, so a test can compare the output, the way it was cut up and the number of errors. The
 * collector is the context given at open and has to live until the close. The parameterised tests
 * run over the codecs table; the others make the calls directly or pick one coding.
 */
#include "zelk.h"

#include "encoders.h"
#include "failmalloc.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using zelk_test::coding;
using zelk_test::encode;

namespace {

struct collector {
	std::string data;
	// One entry for each sink call, empty ones included.
	std::vector<size_t> pieces;
	int errors = 0;
};

int collect(void *context, const char *data, size_t length)
{
	auto c = static_cast<collector *>(context);
	c->data.append(data, length);
	c->pieces.push_back(length);
	return 0;
}

// The handler gets the decompressor and not the context, so it finds the collector through the
// getter.
void count_error(zelk_decompressor *d, int code)
{
	EXPECT_EQ(code, -1);
	static_cast<collector *>(zelk_decompress_get_context(d))->errors++;
}

// Decodes body fed in pieces of the given size (0: whole).
collector decode(int encoding, const std::string &body, size_t piece = 0)
{
	collector c;
	zelk_decompressor *d = zelk_decompress_open(encoding, collect, &c);
	EXPECT_NE(d, nullptr);
	zelk_decompress_set_error_handler(d, count_error);
	// A step of 0 would never advance the loop below, so it becomes the body's length. An empty
	// body makes no zelk_decompress() call at all.
	if (!piece)
		piece = body.size() ? body.size() : 1;
	// The last piece is cut to what is left: 10 bytes in pieces of 4 arrive as 4, 4 and 2. The
	// results are not looked at, so errors show through the handler only, and feeding goes on
	// after one.
	for (size_t pos = 0; pos < body.size(); pos += piece)
		zelk_decompress(d, body.data() + pos, std::min(piece, body.size() - pos));
	// The context points at the local c, so the decompressor has to be closed before c is
	// returned.
	zelk_decompress_close(d);
	return c;
}

struct codec_case {
	// Becomes part of the test's name, so it must be unique and hold only letters, digits and
	// underscores.
	const char *name;
	int encoding;
	coding made_with;
};

// The encoding is what the decoder is told, made_with what the body really is. They differ where a
// decoder takes more than its own format.
const codec_case codecs[] = {
	{"gzip", ZELK_CONTENT_ENCODING_GZIP, coding::gzip},
	{"gzip_given_zlib", ZELK_CONTENT_ENCODING_GZIP, coding::zlib},
	{"gzip_given_raw", ZELK_CONTENT_ENCODING_GZIP, coding::raw_deflate},
	{"deflate", ZELK_CONTENT_ENCODING_DEFLATE, coding::zlib},
	{"deflate_raw", ZELK_CONTENT_ENCODING_DEFLATE, coding::raw_deflate},
	{"xz", ZELK_CONTENT_ENCODING_XZ, coding::xz},
	{"xz_as_lzma", ZELK_CONTENT_ENCODING_LZMA, coding::xz},
	{"lzma", ZELK_CONTENT_ENCODING_LZMA, coding::lzma_alone},
	{"bzip2", ZELK_CONTENT_ENCODING_BZIP2, coding::bzip2},
	{"br", ZELK_CONTENT_ENCODING_BROTLI, coding::brotli},
	{"zstd", ZELK_CONTENT_ENCODING_ZSTD, coding::zstd},
};

class Codec : public testing::TestWithParam<codec_case> {};

TEST_P(Codec, RoundTripsInAnySplit)
{
	const std::string plain = zelk_test::sample_text(70000);
	const std::string body = encode(GetParam().made_with, plain);
	// Pieces of one byte put a boundary at every position of the header and the trailer.
	for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(0)}) {
		SCOPED_TRACE(piece);
		collector c = decode(GetParam().encoding, body, piece);
		EXPECT_EQ(c.errors, 0);
		// Compared as a bool, so a mismatch prints two sizes and not 70000 characters.
		EXPECT_TRUE(c.data == plain) << "decoded " << c.data.size() << " of " << plain.size();
		for (size_t len : c.pieces)
			EXPECT_LE(len, 10240u);
	}
}

TEST_P(Codec, CorruptInputIsReported)
{
	// XOR with a non-zero mask changes each byte it touches: in a body of 9000 bytes, bytes 3000
	// to 3063.
	std::string body = encode(GetParam().made_with, zelk_test::sample_text(20000));
	// keep any header intact, wreck the data behind it
	for (size_t i = body.size() / 3; i < body.size() / 3 + 64 && i < body.size(); i++)
		body[i] = (char)(body[i] ^ 0x5a);
	collector c = decode(GetParam().encoding, body);
	EXPECT_GT(c.errors, 0);
}

INSTANTIATE_TEST_SUITE_P(All, Codec, testing::ValuesIn(codecs),
			 [](const testing::TestParamInfo<codec_case> &i) { return std::string(i.param.name); });

TEST(Decompress, ConcatenatedStreamsDecodeWhole)
{
	const std::string a = zelk_test::sample_text(30000, 1), b = zelk_test::sample_text(5000, 2);
	const struct {
		int encoding;
		coding c;
	} cases[] = {
		{ZELK_CONTENT_ENCODING_GZIP, coding::gzip},
		{ZELK_CONTENT_ENCODING_LZMA, coding::xz},
		{ZELK_CONTENT_ENCODING_XZ, coding::xz},
		{ZELK_CONTENT_ENCODING_BZIP2, coding::bzip2},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(zelk_content_encoding_to_name(k.encoding));
		// The third stream has a header and an end but no output, and must not disturb the result.
		const std::string body = encode(k.c, a) + encode(k.c, b) + encode(k.c, "");
		for (size_t piece : {size_t(1), size_t(3), size_t(1000), size_t(0)}) {
			SCOPED_TRACE(piece);
			collector c = decode(k.encoding, body, piece);
			EXPECT_EQ(c.errors, 0);
			EXPECT_TRUE(c.data == a + b) << c.data.size();
		}
		// anything else after the end is ignored, not an error
		collector c = decode(k.encoding, encode(k.c, a) + "garbage\n", 5);
		// The 8 trailing bytes span at least two pieces of 5, so the decoder has to stay quiet in
		// later calls too.
		EXPECT_EQ(c.errors, 0);
		EXPECT_TRUE(c.data == a);
	}
}

TEST(Decompress, RawDeflateDecidedOnTwoBytesWhateverTheSplit)
{
	const std::string plain = zelk_test::sample_text(3000);
	const std::string body = encode(coding::raw_deflate, plain);
	// a first piece of one byte must not make the decision on its own
	collector c;
	zelk_decompressor *d = zelk_decompress_open(ZELK_CONTENT_ENCODING_DEFLATE, collect, &c);
	zelk_decompress_set_error_handler(d, count_error);
	zelk_decompress(d, body.data(), 1);
	zelk_decompress(d, body.data() + 1, body.size() - 1);
	zelk_decompress_close(d);
	EXPECT_EQ(c.errors, 0);
	EXPECT_TRUE(c.data == plain);
}

TEST(Decompress, LaterDataErrorIsNotRetriedAsRawDeflate)
{
	// a valid zlib header first, then a block of the reserved type
	collector c;
	zelk_decompressor *d = zelk_decompress_open(ZELK_CONTENT_ENCODING_DEFLATE, collect, &c);
	zelk_decompress_set_error_handler(d, count_error);
	// 0x789c is 30876, or 31 times 996, so it passes the zlib header check.
	zelk_decompress(d, "\x78\x9c", 2);
	// 0x07 is binary 111: the last-block bit, then block type 3, which deflate reserves. The
	// failure is therefore bad data and not missing input.
	zelk_decompress(d, "\x07\x00\x00", 3);
	zelk_decompress_close(d);
	EXPECT_EQ(c.errors, 1);
	EXPECT_EQ(c.data, "");
}

TEST(Decompress, OutputComesInAreasOf10240)
{
	// Two full areas and a rest: 25000 - 2 * 10240 = 4520. The exact list also rules out an empty
	// piece at the end.
	const std::string plain(25000, 'z');
	collector c = decode(ZELK_CONTENT_ENCODING_GZIP, encode(coding::gzip, plain));
	EXPECT_EQ(c.pieces, (std::vector<size_t>{10240, 10240, 4520}));

	// zstd output that is a whole number of areas, in one piece
	const std::string exact = zelk_test::sample_text(10240 * 3);
	// At 30720 bytes the output ends on the edge of an area, and the last full area must still
	// come out.
	collector z = decode(ZELK_CONTENT_ENCODING_ZSTD, encode(coding::zstd, exact));
	EXPECT_TRUE(z.data == exact);
}

TEST(Decompress, EmptyPieceReachesTheSinkOnce)
{
	for (int enc = 0; enc <= 8; enc++) {
		SCOPED_TRACE(enc);
		collector c;
		zelk_decompressor *d = zelk_decompress_open(enc, collect, &c);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(zelk_decompress(d, "", 0), 0);
		zelk_decompress_close(d);
		// A vector holding one zero, not an empty one: the close adds no sink call of its own.
		EXPECT_EQ(c.pieces, std::vector<size_t>{0});
	}
}

std::string *debug_text;

TEST(Decompress, PassThroughCodings)
{
	std::string debug;
	debug_text = &debug;
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG),
			     [](const char *t, size_t n) { debug_text->append(t, n); });
	// Identity passes data through silently, while lzip and the unknown 42 do so with a debug
	// message.
	for (int enc : {(int)ZELK_CONTENT_ENCODING_IDENTITY, (int)ZELK_CONTENT_ENCODING_LZIP, 42}) {
		SCOPED_TRACE(enc);
		debug.clear();
		collector c = decode(enc, "LZIP\x01 as it came", 3);
		EXPECT_EQ(c.data, "LZIP\x01 as it came");
		EXPECT_EQ(debug, enc ? "Falling back to Content-Encoding 'identity'\n" : "");
	}
	// The callback appends to a local string, so it has to be taken out before the test ends.
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
}

// The 4-byte little-endian CRC32 of text, as the xz headers carry it.
std::string crc32_le(const std::string &text)
{
	uLong crc = crc32(0, reinterpret_cast<const Bytef *>(text.data()), (uInt)text.size());
	std::string out;
	// Lowest byte first: 0x12345678 becomes 78 56 34 12.
	for (int i = 0; i < 4; i++)
		out += (char)((crc >> (8 * i)) & 0xff);
	return out;
}

TEST(Decompress, LzmaDictionaryAboveTheMemoryLimitFails)
{
	// .lzma: properties, a 1.5 GiB dictionary, size unknown
	const std::string lzma_alone("\x5d\x00\x00\x00\x60\xff\xff\xff\xff\xff\xff\xff\xff", 13);
	// .xz: stream header (CRC32 check), then a block header with one LZMA2 filter of a 1 GiB
	// dictionary (property 36)
	const std::string magic("\xfd\x37zXZ\x00", 6), flags("\x00\x01", 2),
		block("\x02\x00\x21\x01\x24\x00\x00\x00", 8);
	// Both checksums must be right, or the decoder would stop at a damaged header before it looks
	// at the dictionary size. Property 36 gives 2 << (36 / 2 + 11) bytes, which is 1 GiB.
	const std::string xz = magic + flags + crc32_le(flags) + block + crc32_le(block);
	const struct {
		const char *name;
		std::string body;
	} cases[] = {{"lzma", lzma_alone + std::string(64, '\0')}, {"xz", xz + std::string(64, '\0')}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_test::log_capture log;
		collector got = decode(ZELK_CONTENT_ENCODING_LZMA, c.body);
		EXPECT_GT(got.errors, 0);
		EXPECT_EQ(got.data, "");
		EXPECT_NE(log.errors().find("more than 256 MiB"), std::string::npos) << log.errors();
	}
}

TEST(Decompress, NullDecoderAndNoSinkAreHarmless)
{
	EXPECT_EQ(zelk_decompress(nullptr, "x", 1), 0);
	zelk_decompress_close(nullptr);
	zelk_decompress_set_error_handler(nullptr, nullptr);
	EXPECT_EQ(zelk_decompress_get_context(nullptr), nullptr);
	// Nothing is asserted here: the case passes when decoding without a sink does not crash.
	zelk_decompressor *d = zelk_decompress_open(ZELK_CONTENT_ENCODING_GZIP, nullptr, nullptr);
	std::string body = encode(coding::gzip, "dropped");
	zelk_decompress(d, body.data(), body.size());
	zelk_decompress_close(d);
}

TEST(Decompress, OpenFailsCleanlyWithoutMemory)
{
	// each allocation of an open fails in turn; every failure returns NULL without a leak
	for (int enc = 1; enc <= 7; enc++) {
		SCOPED_TRACE(enc);
		zelk_test::for_each_failing_allocation([enc](long) {
			zelk_decompressor *d = zelk_decompress_open(enc, nullptr, nullptr);
			// Close accepts null, so one line cleans up after a failed open as well as a
			// successful one.
			zelk_decompress_close(d);
		});
	}
}

TEST(ContentEncoding, Names)
{
	const struct {
		const char *name;
		int value;
	} cases[] = {{"identity", 0}, {"none", 0}, {"gzip", 1},  {"deflate", 2}, {"xz", 3},      {"lzma", 4},
		     {"bzip2", 5},    {"br", 6},   {"zstd", 7},  {"lzip", 8},    {"GZIP", -1},   {"x-gzip", -1},
		     {"", -1},        {nullptr, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(zelk_content_encoding_by_name(c.name), c.value) << (c.name ? c.name : "NULL");
	EXPECT_STREQ(zelk_content_encoding_to_name(3), "xz");
	// Both "identity" and "none" give 0, but the way back gives "identity".
	EXPECT_STREQ(zelk_content_encoding_to_name(0), "identity");
	EXPECT_EQ(zelk_content_encoding_to_name(9), nullptr);
	EXPECT_EQ(zelk_content_encoding_to_name(-1), nullptr);
}

} // namespace
