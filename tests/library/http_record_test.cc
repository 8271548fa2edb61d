#include "zelk.h"

#include "failmalloc.h"

#include <gtest/gtest.h>

#include <cstddef>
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
	zelk_http_request *make(const char *url, const char *method = "GET")
	{
		zelk_iri_free(&iri);
		zelk_http_free_request(&req);
		iri = zelk_iri_parse(url, nullptr);
		EXPECT_NE(iri, nullptr) << url;
		return req = iri ? zelk_http_create_request(iri, method) : nullptr;
	}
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
	EXPECT_EQ(zelk_http_add_header_printf(req, "Range", "bytes=%lld-", (long long)1 << 40), 0);
	zelk_http_header_param p = {"X-Param", "v"};
	EXPECT_EQ(zelk_http_add_header_param(req, &p), 0);
	// nothing can add a line to the request
	EXPECT_EQ(zelk_http_add_header(req, "X-Evil", "a\r\nInjected: 1"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_http_add_header(req, "X\nEvil", "a"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_http_add_header_printf(req, "X-Evil", "%s", "a\rb"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_http_add_header_printf(req, "X-Evil", "a%cb", 0), ZELK_E_INVALID_VALUE);
	char *body = zelk_strdup("q=1");
	zelk_http_request_set_body(req, "application/x-www-form-urlencoded", body, 3);
	zelk_http_request_set_body(req, "text/plain", zelk_strdup("x"), 1);
	zelk_free(body); // the second body replaced the first; the request owns only the latest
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
	EXPECT_EQ(zelk_http_request_get_int(req, ZELK_HTTP_KEEP_RESPONSE_HEADER), 1);
	EXPECT_EQ(zelk_http_request_get_int(req, ZELK_HTTP_IGNORE_CONTENT_LENGTH), 0);
	int x;
	zelk_http_request_set_ptr(req, ZELK_HTTP_USER_DATA, &x);
	EXPECT_EQ(zelk_http_request_get_ptr(req, ZELK_HTTP_USER_DATA), &x);
	EXPECT_EQ(errors, "");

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
	auto resp = static_cast<zelk_http_response *>(zelk_calloc(1, sizeof(zelk_http_response)));
	resp->req = req;
	req->body_callback(resp, req->body_user_data, "abc", 3);
	req->body_callback(resp, req->body_user_data, "de", 2);
	ASSERT_NE(resp->body, nullptr);
	EXPECT_STREQ(resp->body->data, "abcde");
	EXPECT_GE(resp->body->capacity, 102400u);
	zelk_http_free_response(&resp);
	EXPECT_EQ(resp, nullptr);
	EXPECT_STREQ(req->method, "GET"); // the request outlives its response

	zelk_http_free_response(&resp);
	zelk_http_free_response(nullptr);
	zelk_http_request *none = nullptr;
	zelk_http_free_request(&none);
	zelk_http_free_request(nullptr);
	zelk_http_free_param(nullptr);
	zelk_http_free_link(nullptr);
	zelk_http_free_digest(nullptr);
	zelk_http_free_challenge(nullptr);
	zelk_vector *v = nullptr;
	zelk_http_free_links(&v);
	zelk_http_free_cookies(&v);
	zelk_hpkp *h = nullptr;
	zelk_http_free_hpkp_entries(&h);
}

// The program reads these records directly: their layout is part of the interface.
TEST(HttpRecordLayout, PublicFieldOrder)
{
	EXPECT_LT(offsetof(zelk_http_request, headers), offsetof(zelk_http_request, body));
	EXPECT_LT(offsetof(zelk_http_request, body_user_data), offsetof(zelk_http_request, esc_resource));
	EXPECT_LT(offsetof(zelk_http_request, esc_host), offsetof(zelk_http_request, body_length));
	EXPECT_LT(offsetof(zelk_http_request, scheme), offsetof(zelk_http_request, resource_storage));
	EXPECT_LT(offsetof(zelk_http_request, method), offsetof(zelk_http_request, request_start));
	EXPECT_EQ(sizeof(((zelk_http_request *)nullptr)->resource_storage), 256u);
	EXPECT_EQ(sizeof(((zelk_http_request *)nullptr)->host_storage), 64u);
	EXPECT_EQ(sizeof(((zelk_http_request *)nullptr)->method), 8u);

	EXPECT_EQ(offsetof(zelk_http_response, req), 0u);
	EXPECT_LT(offsetof(zelk_http_response, challenges), offsetof(zelk_http_response, hpkp));
	EXPECT_LT(offsetof(zelk_http_response, etag), offsetof(zelk_http_response, header));
	EXPECT_LT(offsetof(zelk_http_response, response_end), offsetof(zelk_http_response, content_length));
	EXPECT_LT(offsetof(zelk_http_response, hsts_maxage), offsetof(zelk_http_response, reason));
	EXPECT_LT(offsetof(zelk_http_response, icy_metaint), offsetof(zelk_http_response, major));
	EXPECT_LT(offsetof(zelk_http_response, code), offsetof(zelk_http_response, transfer_encoding));
	EXPECT_LT(offsetof(zelk_http_response, content_encoding), offsetof(zelk_http_response, keep_alive));
	EXPECT_EQ(sizeof(((zelk_http_response *)nullptr)->reason), 32u);
	EXPECT_EQ(sizeof(((zelk_http_response *)nullptr)->content_length), 8u);
	EXPECT_EQ(sizeof(((zelk_http_response *)nullptr)->code), 2u);

	EXPECT_EQ(offsetof(zelk_http_link, uri), 0u);
	EXPECT_LT(offsetof(zelk_http_link, pri), offsetof(zelk_http_link, rel));
	EXPECT_LT(offsetof(zelk_http_challenge, auth_scheme), offsetof(zelk_http_challenge, params));
}

} // namespace
