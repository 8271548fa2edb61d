// The host table and its job queues: back-off, blocking, robots.txt, pruning and the hand-out
// of parts to several threads.
// test-labels: threads
#include "host.h"

#include "blacklist.h"
#include "job.h"
#include "log_capture.h"
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using zelk_test::log_capture;

int64_t fake_now;
int64_t fake_clock()
{
	return fake_now;
}

// Entries the test makes itself, beside the real set, which registers the robots.txt jobs.
std::vector<blacklist_entry *> known;
blacklist_entry *remember(zelk_iri *iri)
{
	known.push_back(new blacklist_entry{iri, nullptr});
	return known.back();
}

class hosts_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		host_init();
		fake_now = 1700000000000;
		host_set_clock(fake_clock);
		ASSERT_EQ(blacklist_init(), 0);
		saved_tries_ = config.tries;
		saved_robots_ = config.robots;
	}
	void TearDown() override
	{
		hosts_free();
		EXPECT_TRUE(queue_empty());
		host_exit();
		host_set_clock(nullptr);
		blacklist_free();
		blacklist_exit();
		for (blacklist_entry *e : known) {
			zelk_iri_free(&e->iri);
			delete e;
		}
		known.clear();
		config.tries = saved_tries_;
		config.robots = saved_robots_;
	}

	host *add_host(const char *url)
	{
		zelk_iri *iri = zelk_iri_parse(url, nullptr);
		remember(iri); // kept alive and freed like the other known URLs
		return host_add(iri);
	}
	// Queues url at its host and returns the queued copy.
	job *queue(host *h, const char *url, void (*tweak)(job *) = nullptr)
	{
		job j;
		job_init(&j, remember(zelk_iri_parse(url, nullptr)), false);
		if (tweak)
			tweak(&j);
		return host_add_job(h, &j);
	}
	static job *take(host *h, int64_t *pause = nullptr)
	{
		int64_t p;
		part *part;
		job *j = host_get_job(h, pause ? pause : &p, &part);
		EXPECT_EQ(part, nullptr);
		return j;
	}

	int saved_tries_ = 0;
	bool saved_robots_ = true;
};

TEST_F(hosts_test, table_keys_on_scheme_name_and_port)
{
	host *h = add_host("http://example.com/a");
	ASSERT_NE(h, nullptr);
	EXPECT_STREQ(h->name, "example.com");
	EXPECT_EQ(add_host("http://example.com/b"), nullptr);
	for (const char *other : {"https://example.com/", "http://example.com:8080/", "http://example.org/"})
		EXPECT_NE(add_host(other), nullptr) << other;
	zelk_iri *iri = zelk_iri_parse("http://example.com/c", nullptr);
	EXPECT_EQ(host_get(iri), h);
	zelk_iri_free(&iri);
}

TEST_F(hosts_test, empty_table)
{
	zelk_iri *iri = zelk_iri_parse("http://example.com/", nullptr);
	EXPECT_EQ(host_get(iri), nullptr);
	zelk_iri_free(&iri);
	int64_t pause = -1;
	EXPECT_EQ(take(nullptr, &pause), nullptr);
	EXPECT_EQ(pause, 0);
	EXPECT_EQ(queue_size(), 0);
}

// Failures pause a host 1 s, 2 s, ...; with tries 3 the third blocks it and its jobs leave the
// count; any response brings them back.
TEST_F(hosts_test, failures_pause_then_block)
{
	config.tries = 3;
	host *h = add_host("http://a.example/");
	host *other = add_host("http://b.example/");
	queue(h, "http://a.example/1");
	queue(h, "http://a.example/2");
	queue(other, "http://b.example/1");
	ASSERT_EQ(queue_size(), 3);

	log_capture log;
	for (int failure = 1; failure <= 3; failure++) {
		host_increase_failure(h);
		EXPECT_EQ(h->retry_ts, fake_now + failure * 1000);
		EXPECT_EQ(h->blocked, failure == 3);
		EXPECT_EQ(queue_size(), failure == 3 ? 1 : 3);
	}
	fake_now += 10000;
	EXPECT_EQ(take(h), nullptr);
	EXPECT_NE(log.debug().find("host a.example is blocked (qsize=2)\n"), std::string::npos);
	host_increase_failure(h); // blocked once only
	EXPECT_EQ(queue_size(), 1);

	host_reset_failure(h); // a late response from it
	EXPECT_FALSE(h->blocked);
	EXPECT_EQ(h->failures, 0);
	EXPECT_EQ(h->retry_ts, 0);
	EXPECT_EQ(queue_size(), 3);
	EXPECT_NE(take(h), nullptr);

	host_final_failure(other);
	EXPECT_EQ(queue_size(), 2);
	config.tries = 0; // never blocks by counting
	for (int i = 0; i < 5; i++)
		host_increase_failure(h);
	EXPECT_FALSE(h->blocked);
}

TEST_F(hosts_test, paused_hosts_give_the_longest_pause)
{
	host *two = add_host("http://two.example/");
	host *five = add_host("http://five.example/");
	job *j2 = queue(two, "http://two.example/x");
	job *j5 = queue(five, "http://five.example/x");
	host_increase_failure(two);
	host_increase_failure(two);
	for (int i = 0; i < 5; i++)
		host_increase_failure(five);

	int64_t pause;
	EXPECT_EQ(take(nullptr, &pause), nullptr);
	EXPECT_EQ(pause, 5000);
	fake_now += 2000;
	EXPECT_EQ(take(nullptr, &pause), j2);
	EXPECT_EQ(take(nullptr, &pause), nullptr);
	EXPECT_EQ(pause, 3000);
	fake_now += 3000;
	EXPECT_EQ(take(nullptr, &pause), j5);
}

TEST_F(hosts_test, paused_job_is_skipped_while_its_sibling_goes)
{
	host *h = add_host("http://example.com/");
	job *later = queue(h, "http://example.com/later", [](job *j) { j->retry_ts = fake_now + 3000; });
	job *now = queue(h, "http://example.com/now");

	int64_t pause;
	job *j = take(h, &pause);
	ASSERT_EQ(j, now);
	EXPECT_TRUE(j->in_use && j->finished);
	EXPECT_EQ(j->used_by, zelk_thread_self());
	EXPECT_EQ(pause, 3000);
	EXPECT_EQ(take(h, &pause), nullptr);
	fake_now += 3000;
	EXPECT_EQ(take(h, &pause), later);
	EXPECT_EQ(pause, 0);

	host_release_jobs(h);
	for (job *j : {later, now}) {
		EXPECT_FALSE(j->in_use || j->finished);
		EXPECT_EQ(j->used_by, 0u);
	}
	EXPECT_EQ(take(h), later);
}

TEST_F(hosts_test, robots_job_goes_first_and_alone)
{
	host *h = add_host("http://example.com/");
	queue(h, "http://example.com/a");
	zelk_iri *base = zelk_iri_parse("http://example.com/dir/page", nullptr);
	host_add_robotstxt_job(h, base, "utf-8", false);
	zelk_iri_free(&base);
	ASSERT_NE(h->robots_job, nullptr);
	EXPECT_STREQ(h->robots_job->iri->uri, "http://example.com/robots.txt");
	EXPECT_EQ(queue_size(), 2);

	log_capture log;
	job *robots = take(nullptr);
	ASSERT_EQ(robots, h->robots_job);
	EXPECT_TRUE(robots->is_robots_job && robots->in_use && robots->finished);
	EXPECT_EQ(take(nullptr), nullptr);
	EXPECT_NE(log.debug().find("robot job still in progress\n"), std::string::npos);

	host_release_jobs(h);
	EXPECT_FALSE(robots->in_use);
	ASSERT_EQ(take(h), robots);
	host_remove_job(h, robots);
	EXPECT_EQ(h->robots_job, nullptr);
	EXPECT_EQ(queue_size(), 1);
	job *a = take(h);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a->iri->path, "a");

	// a robots.txt URL known already makes no job
	host *other = add_host("http://other.example/");
	ASSERT_NE(blacklist_add(zelk_iri_parse("http://other.example/robots.txt", nullptr)), nullptr);
	base = zelk_iri_parse("http://other.example/", nullptr);
	host_add_robotstxt_job(other, base, "utf-8", false);
	zelk_iri_free(&base);
	EXPECT_EQ(other->robots_job, nullptr);
	EXPECT_EQ(queue_size(), 1);
}

// Disallow rules of the robots.txt drop queued jobs when its job is removed.
struct prune_case {
	const char *name;
	std::vector<const char *> disallow;
	bool robots_option;
	std::vector<const char *> kept; // paths left queued, in order
	const char *info;               // NULL: not compared
};

const prune_case prune_cases[] = {
        {"prefix drops",
         {"/private"},
         true,
         {"public/b.html", "private/user.html", "private/sitemap.html", ""},
         "URL 'http://example.com/private/a.html' not followed (disallowed by robots.txt)\n"},
        {"root drops all but user and sitemap URLs",
         {"/"},
         true,
         {"private/user.html", "private/sitemap.html"},
         nullptr},
        {"empty rule drops nothing",
         {""},
         true,
         {"private/a.html", "public/b.html", "private/user.html", "private/sitemap.html", ""},
         ""},
        {"robots off drops nothing",
         {"/private", "/"},
         false,
         {"private/a.html", "public/b.html", "private/user.html", "private/sitemap.html", ""},
         ""},
};

void PrintTo(const prune_case &c, std::ostream *os)
{
	*os << c.name;
}

class prune_test : public hosts_test, public ::testing::WithParamInterface<prune_case>
{
};

zelk_robots *make_robots(const std::vector<const char *> &disallow)
{
	auto robots = static_cast<zelk_robots *>(zelk_calloc(1, sizeof(zelk_robots)));
	robots->paths = zelk_vector_create(4, nullptr);
	for (const char *rule : disallow) {
		auto span = static_cast<zelk_text_span *>(zelk_malloc(sizeof(zelk_text_span)));
		span->p = zelk_strdup(rule);
		span->len = strlen(rule);
		zelk_vector_add(robots->paths, span);
	}
	return robots;
}

TEST_P(prune_test, table)
{
	const prune_case &c = GetParam();
	config.robots = c.robots_option;
	host *h = add_host("http://example.com/");
	host *blocked = add_host("http://blocked.example/");
	queue(blocked, "http://blocked.example/private/x");
	queue(blocked, "http://blocked.example/y");
	host_final_failure(blocked);

	zelk_iri *base = zelk_iri_parse("http://example.com/", nullptr);
	host_add_robotstxt_job(h, base, nullptr, false);
	zelk_iri_free(&base);
	queue(h, "http://example.com/private/a.html");
	queue(h, "http://example.com/public/b.html");
	queue(h, "http://example.com/private/user.html", [](job *j) { j->from_user = true; });
	queue(h, "http://example.com/private/sitemap.html", [](job *j) { j->from_sitemap = true; });
	queue(h, "http://example.com");
	EXPECT_EQ(queue_size(), 6);

	log_capture log;
	job *robots = take(h);
	ASSERT_NE(robots, nullptr);
	h->robots = make_robots(c.disallow);
	host_remove_job(h, robots);

	std::vector<std::string> kept;
	for (job *j = take(h); j; j = take(h))
		kept.push_back(j->iri->path ? j->iri->path : "");
	EXPECT_EQ(kept, std::vector<std::string>(c.kept.begin(), c.kept.end()));
	EXPECT_EQ(h->qsize, (int)c.kept.size());
	EXPECT_EQ(queue_size(), h->qsize);
	if (c.info) {
		EXPECT_EQ(log.info(), c.info);
	}

	// removing every job empties the queue; the blocked host's jobs never counted
	for (host *each : {h, blocked}) {
		while (job *j = static_cast<job *>(zelk_list_getfirst(each->jobs)))
			host_remove_job(each, j);
		EXPECT_EQ(each->qsize, 0);
	}
	EXPECT_TRUE(queue_empty());
	EXPECT_EQ(queue_size(), 0);
}

INSTANTIATE_TEST_SUITE_P(hosts, prune_test, ::testing::ValuesIn(prune_cases),
                         [](const ::testing::TestParamInfo<prune_case> &info) {
	                         std::string s = info.param.name;
	                         for (char &ch : s)
		                         if (!isalnum((unsigned char)ch))
			                         ch = '_';
	                         return s;
                         });

// Four threads take the four parts of one job at once; a failing thread frees only its own
// unfinished parts.
TEST_F(hosts_test, four_threads_take_four_parts)
{
	host *h = add_host("http://example.com/");
	job j;
	job_init(&j, remember(zelk_iri_parse("http://example.com/f.iso", nullptr)), false);
	j.metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
	j.metalink->name = zelk_strdup("f.iso");
	j.metalink->size = 4000;
	j.metalink->pieces = zelk_vector_create(4, nullptr);
	for (int i = 0; i < 4; i++) {
		zelk_metalink_piece piece{{}, i * 1000, 1000};
		zelk_vector_add_memdup(j.metalink->pieces, &piece, sizeof piece);
	}
	ASSERT_EQ(job_create_parts(&j), 0);
	job *queued = host_add_job(h, &j);
	ASSERT_NE(queued, nullptr);

	struct taken {
		struct job *job;
		struct part *part;
		zelk_thread_id self;
	} got[4] = {};
	std::atomic<int> ready{0};
	std::atomic<bool> finish{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			got[t].self = zelk_thread_self();
			ready++;
			while (ready.load() < 4) {
			}
			int64_t pause;
			got[t].job = host_get_job(t % 2 ? h : nullptr, &pause, &got[t].part);
			// thread 0 finishes its part, then 0 and 1 fail
			if (t == 0)
				got[t].part->flags.fetch_or(PART_DONE);
			ready++;
			while (ready.load() < 8) {
			}
			if (t < 2)
				host_release_jobs(h);
			ready++;
			while (!finish.load()) {
			}
		});
	while (ready.load() < 12) {
	}

	std::vector<int> ids;
	for (const taken &g : got) {
		EXPECT_EQ(g.job, queued);
		ASSERT_NE(g.part, nullptr);
		ids.push_back(g.part->id);
	}
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
	EXPECT_FALSE(queued->in_use);

	EXPECT_EQ(got[0].part->flags.load(), PART_IN_USE | PART_DONE);
	EXPECT_EQ(got[0].part->used_by, got[0].self);
	EXPECT_EQ(got[1].part->flags.load(), 0);
	EXPECT_EQ(got[1].part->used_by, 0u);
	for (int t = 2; t < 4; t++) {
		EXPECT_EQ(got[t].part->flags.load(), PART_IN_USE);
		EXPECT_EQ(got[t].part->used_by, got[t].self);
	}
	// only the freed part goes out again
	int64_t pause;
	part *again;
	EXPECT_EQ(host_get_job(nullptr, &pause, &again), queued);
	EXPECT_EQ(again, got[1].part);
	EXPECT_EQ(host_get_job(nullptr, &pause, &again), nullptr);
	EXPECT_EQ(again, nullptr);

	finish = true;
	for (std::thread &t : threads)
		t.join();
}

} // namespace
