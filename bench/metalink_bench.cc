// The Metalink parser on a 4 GiB file's description (16,384 sha-256 pieces, 10 mirrors), parsed
// and freed, beside libxml2's SAX parse of the same bytes collecting the same values. Ends with
// the ratio and the allocations per piece.
#include "failmalloc.h"
#include "zelk.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace
{

constexpr int piece_count = 16384;
// Widened before the shift, as 4 << 30 is 4294967296 and does not fit a 32-bit int.
constexpr int64_t file_size = int64_t(4) << 30;

// Built on the first call and kept, so later calls, the timed ones among them, just return the
// reference.
const std::string &description()
{
	static const std::string text = [] {
		std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		                "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
		                "  <file name=\"image-4g.iso\">\n"
		                "    <size>" +
		                std::to_string(file_size) + "</size>\n    <hash type=\"sha-256\">";
		// Each of the four steps gives exactly 16 digits, padded with zeros, so the result has the
		// 64 digits of a sha-256 value. The unsigned arithmetic wraps, and the same seed gives the
		// same text in every run.
		auto hex = [](uint64_t seed) {
			std::string h;
			char buf[17];
			for (int i = 0; i < 4; i++) {
				seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
				snprintf(buf, sizeof buf, "%016" PRIx64, seed);
				h += buf;
			}
			return h;
		};
		// The piece length comes to 4294967296 / 16384 = 262144. Seed 0 is the whole file's hash;
		// the pieces start at seed 1.
		s += hex(0) + "</hash>\n    <pieces length=\"" + std::to_string(file_size / piece_count) +
		     "\" type=\"sha-256\">\n";
		for (int i = 0; i < piece_count; i++)
			s += "      <hash>" + hex((uint64_t)i + 1) + "</hash>\n";
		s += "    </pieces>\n";
		static const char *locations[] = {"de", "us", "fr", "se", "jp", "br", "nl", "gb", "ca", "au"};
		for (int i = 0; i < 10; i++)
			s += "    <url location=\"" + std::string(locations[i]) + "\" priority=\"" +
			     std::to_string(i + 1) + "\">https://mirror" + std::to_string(i) +
			     ".example.org/pub/images/image-4g.iso</url>\n";
		return s + "  </file>\n</metalink>\n";
	}();
	return text;
}

// Returns 16384 pieces + 10 mirrors = 16394, the count run() checks. The sizes are read before the
// record is freed.
long parse_zelk(const std::string &text)
{
	zelk_metalink *m = zelk_metalink_parse(text.c_str());
	long n = zelk_vector_size(m->pieces) + zelk_vector_size(m->mirrors);
	zelk_metalink_free(&m);
	return n;
}

// What the SAX side collects: the same values the record keeps, copied out.
struct sax_state {
	long values = 0;
	bool in_value = false;
	std::string text;
};

// Counts the non-empty hash and url elements: 1 whole-file hash + 16384 pieces + 10 mirrors =
// 16395, less one to match parse_zelk.
long parse_libxml2(const std::string &text)
{
	xmlSAXHandler sax{};
	// libxml2 calls the namespace-aware element handlers only when this mark is set.
	sax.initialized = XML_SAX2_MAGIC;
	sax.startElementNs = [](void *ctx, const xmlChar *name, const xmlChar *, const xmlChar *, int,
	                        const xmlChar **, int, int, const xmlChar **) {
		auto s = static_cast<sax_state *>(ctx);
		s->in_value = !strcmp((const char *)name, "hash") || !strcmp((const char *)name, "url");
		// The buffer is shared by all elements, so each start tag empties it.
		s->text.clear();
	};
	sax.endElementNs = [](void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
		auto s = static_cast<sax_state *>(ctx);
		if (s->in_value && !s->text.empty())
			s->values++;
		// Cleared so that the white space between elements is not collected.
		s->in_value = false;
	};
	// The parser may hand over one text in several parts, so they are appended; ch has no
	// terminating null and len gives its size.
	sax.characters = [](void *ctx, const xmlChar *ch, int len) {
		auto s = static_cast<sax_state *>(ctx);
		if (s->in_value)
			s->text.append((const char *)ch, (size_t)len);
	};
	sax_state st;
	xmlSAXUserParseMemory(&sax, &st, text.data(), (int)text.size());
	return st.values - 1; // the whole-file digest
}

// Filled by recorder while the benchmarks run and read by main afterwards, keyed by benchmark
// name.
std::map<std::string, double> seconds_per_parse;

// The check before the loop also builds the description, which keeps that cost out of the timing.
// On a wrong count the loop body does not run.
void run(benchmark::State &state, long (*parse)(const std::string &))
{
	if (parse(description()) != piece_count + 10)
		state.SkipWithError("wrong count of pieces and mirrors");
	for (auto _ : state)
		benchmark::DoNotOptimize(parse(description()));
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)description().size());
}

void BM_metalink_parse(benchmark::State &state)
{
	run(state, parse_zelk);
}
void BM_libxml2_sax(benchmark::State &state)
{
	run(state, parse_libxml2);
}
BENCHMARK(BM_metalink_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libxml2_sax)->Unit(benchmark::kMillisecond);

class recorder : public benchmark::ConsoleReporter
{
      public:
	// Takes the accumulated time over the iterations, so the stored value is in seconds whatever
	// unit is displayed. A run without iterations is left out, which avoids a division by zero;
	// the console output follows as usual.
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &r : runs)
			if (r.iterations)
				seconds_per_parse[r.benchmark_name()] =
				        r.real_accumulated_time / (double)r.iterations;
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	recorder rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();

	long allocations;
	{
		// One more parse after the benchmarks, so that counting does not disturb the timings. The
		// count is read while the allocator is still in scope.
		zelk_test::failing_allocator count(0);
		parse_zelk(description());
		allocations = count.allocations();
	}
	// A benchmark that was filtered out or skipped reads as 0 here, and the ratio is then not
	// printed.
	double z = seconds_per_parse["BM_metalink_parse"], x = seconds_per_parse["BM_libxml2_sax"];
	printf("\ndescription: %zu bytes, %d pieces, 10 mirrors\n", description().size(), piece_count);
	if (z > 0 && x > 0)
		printf("parse and free / libxml2 SAX: %.2f (%.2f ms / %.2f ms)\n", z / x, z * 1e3, x * 1e3);
	printf("allocations: %ld in all, %.3f per piece\n", allocations, (double)allocations / piece_count);
	return 0;
}
