// SHA-256 of a large file against the system's sha256sum, and short charset conversions.
//
//   build/default/bench/digest_bench [--benchmark_filter=...]
// ZELK_BENCH_FILE_MIB sets the file size (default 256).
#include <zelk.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <string>
#include <unistd.h>

namespace
{

class big_file
{
      public:
	big_file()
	{
		const char *mib = getenv("ZELK_BENCH_FILE_MIB");
		size = (off_t)(mib ? atol(mib) : 256) << 20;
		const char *tmp = getenv("TMPDIR");
		path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk_digest_bench.XXXXXX";
		int wfd = mkstemp(path.data());
		if (wfd < 0)
			abort();
		// incompressible, so no file system shortcut helps either side
		std::string block(1 << 20, '\0');
		uint64_t x = 88172645463325252ull;
		for (off_t done = 0; done < size; done += (off_t)block.size()) {
			for (size_t i = 0; i < block.size(); i += 8) {
				x ^= x << 13, x ^= x >> 7, x ^= x << 17;
				memcpy(&block[i], &x, 8);
			}
			if (write(wfd, block.data(), block.size()) != (ssize_t)block.size())
				abort();
		}
		close(wfd);
		fd = open(path.c_str(), O_RDONLY);
	}
	~big_file()
	{
		close(fd);
		unlink(path.c_str());
	}
	std::string path;
	off_t size;
	int fd;
};

big_file &file()
{
	static big_file f;
	return f;
}

void BM_hash_file_fd_sha256(benchmark::State &state)
{
	big_file &f = file();
	char hex[129];
	for (auto _ : state) {
		if (zelk_hash_file_fd("sha256", f.fd, hex, sizeof(hex), 0, 0)) {
			state.SkipWithError("hashing failed");
			break;
		}
		benchmark::DoNotOptimize(hex);
	}
	state.SetBytesProcessed(state.iterations() * f.size);
}

// The baseline: the operating system's own tool on the same cached file.
void BM_sha256sum(benchmark::State &state)
{
	big_file &f = file();
	std::string cmd = "sha256sum '" + f.path + "' >/dev/null";
	for (auto _ : state) {
		if (system(cmd.c_str())) {
			state.SkipWithError("sha256sum failed");
			break;
		}
	}
	state.SetBytesProcessed(state.iterations() * f.size);
}

// What a harvested URL looks like before it is turned into UTF-8.
const char *const urls[] = {
        "https://example.com/caf\xE9/men\xFC.html",
        "/images/\x93quoted\x94 \x80 price.png",
        "r\xE9sum\xE9.pdf",
        "https://www.example.org/a/b/c/d?q=na\xEFve&x=\x85",
};

void BM_str_to_utf8_windows1252(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		char *s = zelk_str_to_utf8(urls[i++ & 3], "windows-1252");
		benchmark::DoNotOptimize(s);
		zelk_free(s);
	}
	state.SetItemsProcessed(state.iterations());
}

// Bare glibc iconv, opening and closing a descriptor per string: the floor for that design.
void BM_iconv_open_per_string(benchmark::State &state)
{
	size_t i = 0;
	char out[512];
	for (auto _ : state) {
		iconv_t cd = iconv_open("utf-8", "windows-1252");
		char *in = (char *)urls[i++ & 3], *o = out;
		size_t inleft = strlen(in), outleft = sizeof(out);
		iconv(cd, &in, &inleft, &o, &outleft);
		iconv(cd, nullptr, nullptr, &o, &outleft);
		iconv_close(cd);
		benchmark::DoNotOptimize(out);
	}
	state.SetItemsProcessed(state.iterations());
}

// Bare glibc iconv with one descriptor kept: the floor for any conversion at all.
void BM_iconv_kept_descriptor(benchmark::State &state)
{
	size_t i = 0;
	char out[512];
	iconv_t cd = iconv_open("utf-8", "windows-1252");
	for (auto _ : state) {
		char *in = (char *)urls[i++ & 3], *o = out;
		size_t inleft = strlen(in), outleft = sizeof(out);
		iconv(cd, nullptr, nullptr, nullptr, nullptr);
		iconv(cd, &in, &inleft, &o, &outleft);
		iconv(cd, nullptr, nullptr, &o, &outleft);
		benchmark::DoNotOptimize(out);
	}
	iconv_close(cd);
	state.SetItemsProcessed(state.iterations());
}

} // namespace

// Few rounds over the big file: the machine is shared.
BENCHMARK(BM_hash_file_fd_sha256)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256sum)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_str_to_utf8_windows1252);
BENCHMARK(BM_iconv_open_per_string);
BENCHMARK(BM_iconv_kept_descriptor);

BENCHMARK_MAIN();
