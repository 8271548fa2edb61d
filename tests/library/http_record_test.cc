/*
 * Checks how HTTP request and response records are built, refused, read by key and released. The
 * HttpRecord fixture owns one IRI and the request made from it: make replaces both, tests read
 * them through the members, and TearDown frees what is left. Memory is watched in two ways, by
 * running steps through for_each_failing_allocation and by counting blocks with live_blocks, which
 * swaps the allocation hooks while it exists.
 */
#include "zelk.h"

#include "failmalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string errors;
void collect_errors(const char *s, size_t n) { errors.append(s, n); }

class HttpRecord : public testing::Test {
protected:
	void SetUp() override
	{
		errors.clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), collect_errors);
	}
	void TearDown() override
	{
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
	}
	// The fixture owns the returned request and the next call frees it, so older pointers die
	// then. A bad URL fails the test right here, so NULL after a good URL comes from
	// zelk_http_create_request.
	zelk_http_request *make(const char *url, const char *method = "GET")
	{
		zelk_iri_free(&iri);
		zelk_http_free_request(&req);
		iri = zelk_iri_parse(url, nullptr);
		EXPECT_NE(iri, nullptr) << url;
		return req = iri ? zelk_http_create_request(iri, method) : nullptr;
	}
	// Needs a request in req. Pairs in a vector keep the order and repeated names, which a map
	// would lose.
	std::vector<std::pair<std::string, std::string>> headers() const
	{
		std::vector<std::pair<std::string, std::string>> out;
		for (int i = 0; i < zelk_vector_size(req->headers); i++) {
			auto p = static_cast<zelk_http_header_param *>(zelk_vector_get(req->headers, i));
			out.emplace_back(p->name, p->value);
		}
		return out;
	}
	zelk_iri *iri = nullptr;
	zelk_http_request *req = nullptr;
};

using header_list = std::vector<std::pair<std::string, std::string>>;

TEST_F(HttpRecord, CreateRequest)
{
	// A blank becomes %20 in the path but + in the query. The Host header names the port only if
	// it is not the scheme's default: 443 is dropped for https, 8443 stays. A URL without a path
	// and one with "/" both give an empty resource.
	const struct {
		const char *url;
		const char *resource, *host, *host_header;
	} cases[] = {
		{"http://[::1]:8080/a b?x y", "a%20b?x+y", "[::1]", "[::1]:8080"},
		{"http://[::1]/", "", "[::1]", "[::1]"},
		{"http://example.com:80/", "", "example.com", "example.com"},
		{"https://example.com:443/p", "p", "example.com", "example.com"},
		{"https://example.com:8443/p", "p", "example.com", "example.com:8443"},
		{"http://127.0.0.1:8080", "", "127.0.0.1", "127.0.0.1:8080"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		ASSERT_NE(make(c.url), nullptr);
		EXPECT_STREQ(req->esc_resource.data, c.resource);
		EXPECT_STREQ(req->esc_host.data, c.host);
		EXPECT_EQ(headers(), (header_list{{"Host", c.host_header}}));
		EXPECT_STREQ(req->method, "GET");
		EXPECT_EQ(req->scheme, iri->scheme);
	}
}

TEST_F(HttpRecord, MethodsThatCannotBeSent)
{
	EXPECT_NE(make("http://h/", "OPTIONS"), nullptr);
	EXPECT_STREQ(req->method, "OPTIONS");
	// OPTIONS, with seven characters, passes, while PROPFIND, with eight, is refused. A line break
	// is refused because it would split the request line.
	for (const char *m : {"PROPFIND", "GET\r\nX", "GE\nT"}) {
		errors.clear();
		EXPECT_EQ(make("http://h/", m), nullptr) << m;
		EXPECT_NE(errors, "");
	}
}

TEST_F(HttpRecord, HeadersAndBody)
{
	ASSERT_NE(make("http://h/"), nullptr);
	EXPECT_EQ(zelk_http_add_header(req, "Accept", "*/*"), 0);
	// The cast binds before the shift, so 1 << 40 is computed in 64 bits and the full
	// 1099511627776 must reach the header.
	EXPECT_EQ(zelk_http_add_header_printf(req, "Range", "bytes=%lld-", (long long)1 << 40), 0);
	zelk_http_header_param p = {"X-Param", "v"};
	EXPECT_EQ(zelk_http_add_header_param(req, &p), 0);
	// nothing can add a line to the request
	EXPECT_EQ(zelk_http_add_header(req, "X-Evil", "a\r\nInjected: 1"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_http_add_header(req, "X\nEvil", "a"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_http_add_header_printf(req, "X-Evil", "%s", "a\rb"), ZELK_E_INVALID_VALUE);
	// %c with 0 puts a NUL between a and b. Read as a C string the value would end after "a", so
	// it is refused, not shortened.
	EXPECT_EQ(zelk_http_add_header_printf(req, "X-Evil", "a%cb", 0), ZELK_E_INVALID_VALUE);
	char *body = zelk_strdup("q=1");
	zelk_http_request_set_body(req, "application/x-www-form-urlencoded", body, 3);
	zelk_http_request_set_body(req, "text/plain", zelk_strdup("x"), 1);
	zelk_free(body); // the second body replaced the first; the request owns only the latest
	// The refused headers left no trace. Each body added a Content-Type of its own, so there are
	// two.
	EXPECT_EQ(headers(), (header_list{{"Host", "h"},
					  {"Accept", "*/*"},
					  {"Range", "bytes=1099511627776-"},
					  {"X-Param", "v"},
					  {"Content-Type", "application/x-www-form-urlencoded"},
					  {"Content-Type", "text/plain"}}));
	EXPECT_EQ(req->body_length, 1u);
}

TEST_F(HttpRecord, FailedAdditionsLeaveTheListAsItWas)
{
	ASSERT_NE(make("http://h/"), nullptr);
	zelk_test::for_each_failing_allocation([&](long) {
		int before = zelk_vector_size(req->headers);
		int rc = zelk_http_add_header_printf(req, "X-Count", "%d", before);
		EXPECT_TRUE(rc == 0 || rc == ZELK_E_NO_MEMORY);
		// The bracket adds 1 on success and 0 on failure. before is read anew in each run, because
		// a successful run makes the list longer.
		EXPECT_EQ(zelk_vector_size(req->headers), before + (rc == 0));
	});
	zelk_test::for_each_failing_allocation([&](long) {
		zelk_iri *i = zelk_iri_parse("http://[::1]:81/a", nullptr);
		zelk_http_request *r = i ? zelk_http_create_request(i, "GET") : nullptr;
		zelk_http_free_request(&r);
		zelk_iri_free(&i);
	});
}

TEST_F(HttpRecord, OptionsByKey)
{
	ASSERT_NE(make("http://h/"), nullptr);
	zelk_http_request_set_int(req, ZELK_HTTP_KEEP_RESPONSE_HEADER, 5);
	zelk_http_request_set_int(req, ZELK_HTTP_IGNORE_CONTENT_LENGTH, 0);
	// Flags are stored as true or false, so the 5 reads back as 1.
	EXPECT_EQ(zelk_http_request_get_int(req, ZELK_HTTP_KEEP_RESPONSE_HEADER), 1);
	EXPECT_EQ(zelk_http_request_get_int(req, ZELK_HTTP_IGNORE_CONTENT_LENGTH), 0);
	int x;
	zelk_http_request_set_ptr(req, ZELK_HTTP_USER_DATA, &x);
	EXPECT_EQ(zelk_http_request_get_ptr(req, ZELK_HTTP_USER_DATA), &x);
	EXPECT_EQ(errors, "");

	// A key of the wrong kind gives -1 here and NULL from the pointer getter, with an error logged
	// in both cases.
	EXPECT_EQ(zelk_http_request_get_int(req, ZELK_HTTP_USER_DATA), -1);
	EXPECT_EQ(errors, "zelk_http_request_get_int: Unknown key 2019 (or value must not be an integer)\n");
	errors.clear();
	EXPECT_EQ(zelk_http_request_get_ptr(req, ZELK_HTTP_KEEP_RESPONSE_HEADER), nullptr);
	EXPECT_EQ(errors, "zelk_http_request_get_ptr: Unknown key 2009 (or value must not be an integer)\n");
	errors.clear();
	zelk_http_request_set_int(req, 1234, 1);
	zelk_http_request_set_ptr(req, 2009, nullptr);
	EXPECT_EQ(errors, "zelk_http_request_set_int: Unknown key 1234 (or value must not be an integer)\n"
			  "zelk_http_request_set_ptr: Unknown key 2009 (or value must not be an integer)\n");
	EXPECT_EQ(zelk_http_request_get_ptr(req, ZELK_HTTP_USER_DATA), &x);
}

TEST_F(HttpRecord, DefaultBodyCallbackAndFrees)
{
	ASSERT_NE(make("http://h/"), nullptr);
	// Allocated with the library's allocator because zelk_http_free_response releases the record
	// itself; zeroing makes the unset pointers NULL.
	auto resp = static_cast<zelk_http_response *>(zelk_calloc(1, sizeof(zelk_http_response)));
	resp->req = req;
	// The test set no callback, so this is the one a new request comes with. The first call finds
	// no body and creates it, the second appends.
	req->body_callback(resp, req->body_user_data, "abc", 3);
	req->body_callback(resp, req->body_user_data, "de", 2);
	ASSERT_NE(resp->body, nullptr);
	EXPECT_STREQ(resp->body->data, "abcde");
	EXPECT_GE(resp->body->capacity, 102400u);
	zelk_http_free_response(&resp);
	EXPECT_EQ(resp, nullptr);
	EXPECT_STREQ(req->method, "GET"); // the request outlives its response
}

// While one lives, counts the blocks of the allocation hooks not yet released.
class live_blocks
{
      public:
	// Hooks are plain function pointers, so the lambdas cannot capture this and the count has to
	// be static, which allows one object at a time. The old hooks are saved before they are
	// replaced.
	live_blocks()
	{
		saved_ = {zelk_malloc_fn, zelk_calloc_fn, zelk_realloc_fn, zelk_free};
		count_ = 0;
		zelk_malloc_fn = [](size_t n) { return counted(malloc(n)); };
		zelk_calloc_fn = [](size_t m, size_t n) { return counted(calloc(m, n)); };
		zelk_realloc_fn = [](void *p, size_t n) {
			// realloc with size 0 may free the block and return NULL, which would upset the count.
			// A resized block was counted before, so only a NULL p makes a new one.
			void *q = realloc(p, n ? n : 1);
			return p ? q : counted(q);
		};
		zelk_free = [](void *p) {
			if (p)
				count_--;
			free(p);
		};
	}
	~live_blocks()
	{
		zelk_malloc_fn = saved_.m;
		zelk_calloc_fn = saved_.c;
		zelk_realloc_fn = saved_.r;
		zelk_free = saved_.f;
	}
	live_blocks(const live_blocks &) = delete;
	live_blocks &operator=(const live_blocks &) = delete;
	long count() const { return count_; }

      private:
	static void *counted(void *p)
	{
		if (p)
			count_++;
		return p;
	}
	static inline long count_;
	struct {
		zelk_malloc_function m;
		zelk_calloc_function c;
		zelk_realloc_function r;
		zelk_free_function f;
	} saved_;
};

TEST_F(HttpRecord, FreeFunctionsReleaseEverything)
{
	// Must exist before the first allocation, or the later release of that block would be counted
	// without its creation.
	live_blocks blocks;
	ASSERT_NE(make("http://h/a?q"), nullptr);
	zelk_http_add_header(req, "Accept", "*/*");
	zelk_http_request_set_body(req, "text/plain", zelk_strdup("body"), 4);

	// The 302 matters: at 200, Location and rel=duplicate are refused and the record would hold
	// less to free.
	std::string text = "HTTP/1.1 302 Found\r\n"
	                   "Location: /elsewhere\r\n"
	                   "Link: <http://m/x>; rel=duplicate; pri=1; type=\"text/plain\"\r\n"
	                   "Digest: SHA-256=abc=\r\n"
	                   "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
	                   "Content-Type: text/html; charset=utf-8\r\n"
	                   "Content-Disposition: attachment; filename=\"f.txt\"\r\n"
	                   "ETag: \"tag\"\r\n";
	zelk_http_response *resp = zelk_http_parse_response_header(text.data());
	ASSERT_NE(resp, nullptr);
	// If one of these were missing, the count could reach 0 without its release being tested.
	ASSERT_TRUE(resp->links && resp->digests && resp->challenges && resp->location && resp->etag);
	resp->req = req;
	req->body_callback(resp, req->body_user_data, "abc", 3);
	resp->header = zelk_buffer_alloc(0);

	// each list on its own, then the rest with the record
	zelk_http_free_links(&resp->links);
	zelk_http_free_digests(&resp->digests);
	EXPECT_EQ(resp->links, nullptr);
	EXPECT_EQ(resp->digests, nullptr);
	// The two lists are NULL by now, so they are not released a second time.
	zelk_http_free_response(&resp);
	EXPECT_EQ(resp, nullptr);
	zelk_http_free_request(&req);
	EXPECT_EQ(req, nullptr);
	zelk_iri_free(&iri);
	EXPECT_EQ(blocks.count(), 0);

	// records freed on their own, then NULL and empty pointers, which are ignored
	auto link = static_cast<zelk_http_link *>(zelk_calloc(1, sizeof(zelk_http_link)));
	link->uri = zelk_strdup("u");
	zelk_http_free_link(link);
	auto digest = static_cast<zelk_http_digest *>(zelk_calloc(1, sizeof(zelk_http_digest)));
	digest->algorithm = zelk_strdup("a");
	zelk_http_free_digest(digest);
	auto param = static_cast<zelk_http_header_param *>(zelk_calloc(1, sizeof(zelk_http_header_param)));
	param->name = zelk_strdup("n");
	param->value = zelk_strdup("v");
	zelk_http_free_param(param);
	// Back at 0, which shows that these functions free the record itself as well as its strings.
	EXPECT_EQ(blocks.count(), 0);

	zelk_http_free_response(&resp);
	zelk_http_free_response(nullptr);
	zelk_http_free_request(&req);
	zelk_http_free_request(nullptr);
	zelk_http_free_param(nullptr);
	zelk_http_free_link(nullptr);
	zelk_http_free_digest(nullptr);
	zelk_http_free_challenge(nullptr);
	// v has to stay NULL through the four calls, each for another kind of list.
	zelk_vector *v = nullptr;
	zelk_http_free_links(&v);
	zelk_http_free_digests(&v);
	zelk_http_free_challenges(&v);
	zelk_http_free_cookies(&v);
	zelk_hpkp *h = nullptr;
	zelk_http_free_hpkp_entries(&h);
	EXPECT_EQ(blocks.count(), 0);
}

} // namespace
