// Option value parsing: the list builder on a long list with escapes against a plain split into
// std::vector<std::string>, the number reader against strtod on the same numbers, every word of
// the switch and enumeration parsers through its parser against a strcasecmp look-up in the same
// word tables, the command line on 40,000 URLs against std::stable_partition of the same array,
// and a configuration file of 10,000 lines against a plain getline loop.
#include "options.h"

#include "failmalloc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

// 1024 items of 20 to 30 bytes, every fourth with an escaped ','; long enough that each
// std::string of the baseline is a heap block as well.
const std::string &list_value()
{
	static const std::string value = [] {
		std::string v;
		// Every fourth item, from 0 on, has two escaped commas, as in part-000000\,of\,a-name.
		// That makes 1023 separators and 512 escaped commas in the whole value.
		for (int i = 0; i < 1024; i++) {
			char item[64];
			snprintf(item, sizeof(item),
			         i % 4 ? "suffix-pattern-%06d.html" : "part-%06d\\,of\\,a-name", i);
			v += (i ? "," : "") + std::string(item);
		}
		return v;
	}();
	return value;
}

void BM_StringlistExpand(benchmark::State &state)
{
	zelk_vector *list = nullptr;
	// A row made by hand, so that the parser stores its result in the local list.
	option row = {"accept", &list, parse_stringlist, 1, 0, SECTION_DOWNLOAD, {}};
	const char *value = list_value().c_str();
	for (auto _ : state) {
		parse_stringlist_expand(&row, value, 0, 1024);
		benchmark::DoNotOptimize(list);
		// Freed in each pass, so each parse starts from a null list; the time for freeing is part
		// of the result.
		zelk_vector_free(&list);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)list_value().size());
	{
		// A separate pass outside the timed loop, so counting costs the timing nothing. The list
		// is kept past the block because its size is the divisor.
		zelk_test::failing_allocator counter(0);
		parse_stringlist_expand(&row, value, 0, 1024);
		state.counters["allocs/item"] = (double)counter.allocations() / zelk_vector_size(list);
	}
	zelk_vector_free(&list);
}

// The split takes every comma as a separator, escaped or not, and so makes 1536 strings from the
// 1024 items.
void BM_BaselineSplit(benchmark::State &state)
{
	const std::string &value = list_value();
	for (auto _ : state) {
		std::vector<std::string> items;
		size_t start = 0;
		for (;;) {
			size_t end = value.find(',', start);
			// The last item has no comma after it, so it is added here before the loop ends.
			if (end == std::string::npos) {
				items.emplace_back(value, start);
				break;
			}
			items.emplace_back(value, start, end - start);
			start = end + 1;
		}
		benchmark::DoNotOptimize(items.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)value.size());
}

// 10^5 numbers as option values give them: integers, fractions, some with a unit after.
const std::vector<std::string> &numbers()
{
	static const std::vector<std::string> texts = [] {
		// A fixed seed gives both number benchmarks the same texts in every run.
		std::mt19937 rng(1);
		// Two of the six entries are zero, so about a third of the numbers get no unit.
		const char units[] = {0, 0, 'k', 'm', 's', 'h'};
		std::vector<std::string> v;
		for (int i = 0; i < 100000; i++) {
			char text[64];
			unsigned whole = rng() % 100000;
			int n = i % 3 ? snprintf(text, sizeof(text), "%u.%u", whole, (unsigned)(rng() % 1000))
			              : snprintf(text, sizeof(text), "%u", whole);
			// n is the length of the number, so the unit replaces the terminating null and a new
			// one follows. The longest text has 10 characters, such as 12345.678k, well inside the
			// buffer.
			if (char unit = units[rng() % sizeof(units)])
				text[n] = unit, text[n + 1] = 0;
			v.push_back(text);
		}
		return v;
	}();
	return texts;
}

void BM_DoubleModifier(benchmark::State &state)
{
	const auto &texts = numbers();
	for (auto _ : state) {
		double sum = 0;
		for (const std::string &t : texts) {
			double value;
			char unit;
			// The value is used only when the parser reports success.
			if (parse_double_modifier(t.c_str(), &value, &unit))
				sum += value;
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)texts.size());
}

void BM_BaselineStrtod(benchmark::State &state)
{
	const auto &texts = numbers();
	for (auto _ : state) {
		double sum = 0;
		for (const std::string &t : texts) {
			char *end;
			// strtod stops at the unit, if there is one; end is kept so that finding that place is
			// not optimized away.
			sum += strtod(t.c_str(), &end);
			benchmark::DoNotOptimize(end);
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)texts.size());
}

// 40,000 URLs with a few options among them.
const std::vector<std::string> &command_line()
{
	static const std::vector<std::string> args = [] {
		const char *opts[][2] = {
		        {"-t", "3"}, {"--user-agent=bench", nullptr}, {"-U", "x"}, {"--level=2", nullptr}};
		std::vector<std::string> v{"zelk2"};
		for (int i = 0; i < 40000; i++) {
			// True for i = 5000, 15000, 25000 and 35000. Each adds six arguments, which makes 1 +
			// 40000 + 24 = 40025 with the program name.
			if (i % 10000 == 5000)
				for (auto &o : opts) {
					v.push_back(o[0]);
					if (o[1])
						v.push_back(o[1]);
				}
			v.push_back("https://example.com/files/" + std::to_string(i) + ".html");
		}
		return v;
	}();
	return args;
}

// The result borrows its pointers from args, which must outlive it; the list passed here is
// static.
std::vector<char *> argv_of(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	return argv;
}

void BM_ParseCommandLine(benchmark::State &state)
{
	const std::vector<char *> given = argv_of(command_line());
	std::vector<char *> argv(given.size());
	for (auto _ : state) {
		// Each pass starts again from the given order, so no pass works on an array changed by the
		// one before.
		std::copy(given.begin(), given.end(), argv.begin());
		int first = parse_command_line((int)argv.size(), argv.data());
		benchmark::DoNotOptimize(first);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)given.size());
	config_release();
}

void BM_BaselineStablePartition(benchmark::State &state)
{
	const std::vector<char *> given = argv_of(command_line());
	std::vector<char *> argv(given.size());
	for (auto _ : state) {
		std::copy(given.begin(), given.end(), argv.begin());
		// The program name stays in front. The test sees one argument at a time, so the separate
		// values 3 and x stay among the URLs.
		auto first = std::stable_partition(argv.begin() + 1, argv.end(),
		                                   [](const char *a) { return *a == '-'; });
		benchmark::DoNotOptimize(first);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)given.size());
}

// A file of 10,000 lines as people write them: settings in both spellings, comments, empty and
// continued lines, quoted values.
struct temp_file {
	// Removes the file when the static object is destroyed at exit. A copy of this type would
	// remove the same file on its own destruction.
	std::string path;
	~temp_file() { unlink(path.c_str()); }
};

const std::string &config_file()
{
	static const temp_file file{[] {
		// The order matters: the continued max_threads line must come right before the line with
		// its value. 10,000 is a multiple of ten, so the file does not end in the middle of that
		// pair.
		const char *lines[] = {"tries = 3",
		                       "# a comment about the next setting",
		                       "user_agent = \"Bench/1.0 (configuration file)\"",
		                       "",
		                       "Level=2",
		                       "referer = https://example.com/start/page.html",
		                       "  read-timeout = 30s",
		                       "header = X-Bench: yes",
		                       "max_threads = \\",
		                       "  8"};
		const char *tmp = getenv("TMPDIR");
		// An empty TMPDIR counts as unset. mkstemp writes the final name over the X characters in
		// p itself, so p is then the real path.
		std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-bench-XXXXXX";
		int fd = mkstemp(p.data());
		FILE *fp = fdopen(fd, "w");
		for (int i = 0; i < 10000; i++)
			fprintf(fp, "%s\n", lines[i % 10]);
		// Closes the descriptor from mkstemp as well, since fdopen took it over.
		fclose(fp);
		return p;
	}()};
	return file.path;
}

void BM_ReadConfig(benchmark::State &state)
{
	// The defaults are set once, before the timing; each pass then reads the file over the
	// settings left by the last one.
	config_copy_defaults();
	const char *path = config_file().c_str();
	for (auto _ : state) {
		int rc = read_config_expand(path, 0);
		benchmark::DoNotOptimize(rc);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * 10000);
	config_release();
}

void BM_BaselineGetline(benchmark::State &state)
{
	const char *path = config_file().c_str();
	char *line = nullptr;
	size_t size = 0;
	for (auto _ : state) {
		FILE *fp = fopen(path, "r");
		size_t bytes = 0;
		ssize_t n;
		// getline grows the buffer when needed and reuses it over lines and passes, so it is freed
		// just once, after the loop.
		while ((n = getline(&line, &size, fp)) >= 0)
			bytes += (size_t)n;
		fclose(fp);
		benchmark::DoNotOptimize(bytes);
	}
	free(line);
	state.SetItemsProcessed((int64_t)state.iterations() * 10000);
}

// The words each family accepts, the row that parses them, and the table a plain look-up searches.
// A list value is looked up item by item.
struct word_family {
	const char *name;
	std::vector<std::pair<const char *, std::vector<const char *>>> rows; // row, values
	std::vector<const char *> table;
	bool list;
};

const std::vector<word_family> &word_families()
{
	// The position in this list is the benchmark argument, 0 to 4. The values include other
	// spellings in case, such as YES and der, and joined lists for the families looked up item by
	// item.
	static const std::vector<word_family> families = {
	        {"booleans",
	         {{"recursive", {"1", "y", "yes", "on", "", "0", "n", "no", "off", "YES", "Off"}},
	          {"check-certificate", {"on", "off", "quiet"}}},
	         {"1", "y", "yes", "on", "", "0", "n", "no", "off", "quiet"},
	         false},
	        {"enumerations",
	         {{"certificate-type", {"PEM", "DER", "ASN1", "der"}},
	          {"regex-type", {"posix", "pcre"}},
	          {"prefer-family", {"none", "ipv4", "ipv6", "IPv6"}},
	          {"report-speed", {"bytes", "bits"}},
	          {"https-enforce", {"hard", "soft", "none"}},
	          {"download-attr", {"strippath", "usepath"}}},
	         {"PEM", "DER", "ASN1", "posix", "pcre", "none", "ipv4", "ipv6", "bytes", "bits", "hard",
	          "soft", "none", "strippath", "usepath"},
	         false},
	        {"restrict-names",
	         {{"restrict-file-names",
	           {"none", "unix", "windows", "nocontrol", "ascii", "uppercase", "lowercase",
	            "unix,lowercase", "windows,uppercase,nocontrol,ascii", "w,up"}}},
	         {"none", "unix", "windows", "nocontrol", "ascii", "uppercase", "lowercase"},
	         true},
	        {"progress",
	         {{"progress", {"none", "bar", "BAR", "bar:force", "bar:noscroll:force"}}},
	         {"none", "bar", "bar:force", "bar:noscroll:force", "dot"},
	         false},
	        {"compression",
	         {{"compression",
	           {"identity", "gzip", "deflate", "xz", "lzma", "bzip2", "br", "zstd", "none", "gzip,br",
	            "gzip,deflate,bzip2,xz,lzma,br,zstd"}}},
	         {"identity", "gzip", "deflate", "xz", "lzma", "bzip2", "br", "zstd", "none"},
	         true},
	};
	return families;
}

const option *row_of(const char *name)
{
	for (const option &o : options)
		if (!strcmp(o.long_name, name))
			return &o;
	// A name in word_families() that matches no option stops the program instead of leaving out
	// its values.
	abort();
}

// Nothing here sets the functions back, so they stay null for the benchmarks that run later.
void quiet_loggers()
{
	for (int id : {ZELK_LOGGER_INFO, ZELK_LOGGER_ERROR, ZELK_LOGGER_DEBUG})
		zelk_logger_set_func(zelk_get_logger(id), nullptr);
}

void BM_WordParsers(benchmark::State &state)
{
	const word_family &family = word_families()[(size_t)state.range(0)];
	state.SetLabel(family.name);
	quiet_loggers();
	// The rows are looked up before the loop, so just the parser calls are timed.
	std::vector<std::pair<const option *, const char *>> inputs;
	for (const auto &[name, values] : family.rows)
		for (const char *v : values)
			inputs.emplace_back(row_of(name), v);
	for (auto _ : state)
		for (const auto &[o, v] : inputs)
			benchmark::DoNotOptimize(o->parser(o, v, 0));
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)inputs.size());
	{
		zelk_test::failing_allocator counter(0);
		for (const auto &[o, v] : inputs)
			o->parser(o, v, 0);
		state.counters["allocs/value"] = (double)counter.allocations() / (double)inputs.size();
	}
	config_release();
}

// The item [s, s + n) in the table, compared as the C library does.
int lookup(const std::vector<const char *> &table, const char *s, size_t n)
{
	for (size_t i = 0; i < table.size(); i++)
		if (!strncasecmp(s, table[i], n) && !table[i][n])
			return (int)i;
	return -1;
}

void BM_BaselineWordLookup(benchmark::State &state)
{
	const word_family &family = word_families()[(size_t)state.range(0)];
	state.SetLabel(family.name);
	std::vector<const char *> inputs;
	for (const auto &row : family.rows)
		inputs.insert(inputs.end(), row.second.begin(), row.second.end());
	for (auto _ : state) {
		int sum = 0;
		for (const char *v : inputs) {
			if (!family.list) {
				sum += lookup(family.table, v, strlen(v));
				continue;
			}
			// strchrnul returns the terminating null when no comma is left, so the last item needs
			// no special case. For unix,lowercase the look-ups give 1 and 6.
			for (const char *s = v;;) {
				const char *end = strchrnul(s, ',');
				sum += lookup(family.table, s, (size_t)(end - s));
				if (!*end)
					break;
				s = end + 1;
			}
		}
		benchmark::DoNotOptimize(sum);
	}
	// Counts whole values, not the items of a list, as BM_WordParsers does, so the two rates can
	// be compared.
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)inputs.size());
}

} // namespace

BENCHMARK(BM_ParseCommandLine);
BENCHMARK(BM_BaselineStablePartition);
BENCHMARK(BM_ReadConfig);
BENCHMARK(BM_BaselineGetline);
BENCHMARK(BM_StringlistExpand);
BENCHMARK(BM_BaselineSplit);
BENCHMARK(BM_DoubleModifier);
BENCHMARK(BM_BaselineStrtod);
// Both ends are included, giving one run for each of the five families; a new family needs a
// higher end here and in the next line.
BENCHMARK(BM_WordParsers)->DenseRange(0, 4);
BENCHMARK(BM_BaselineWordLookup)->DenseRange(0, 4);

BENCHMARK_MAIN();
