// The library's process-wide pseudo-random generator (not a cryptographic source).
#include "private.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

bool initialized;
bool handler_registered; // survives exit and re-init, so atexit sees one handler
zelk_thread_mutex mutex;
bool seeded;
alignas(int32_t) char state[64]; // random_r works on it as int32_t words
struct random_data data;

void seed_locked(unsigned int seed)
{
	data = {}; // initstate_r reads the record's old state pointer
	initstate_r(seed, state, sizeof(state), &data);
	seeded = true;
}

void random_exit() { zelk_random_exit(); }

} // namespace

int zelk_random_init(void)
{
	if (initialized)
		return 0;
	if (zelk_thread_mutex_init(&mutex) < 0)
		return ZELK_E_NO_MEMORY;
	initialized = true;
	if (handler_registered)
		return 0;
	handler_registered = true;
	return atexit(random_exit);
}

void zelk_random_exit(void)
{
	if (mutex)
		zelk_thread_mutex_destroy(&mutex);
	initialized = false;
}

int zelk_random(void)
{
	zelk_thread_mutex_lock(mutex);
	if (!seeded)
		seed_locked((unsigned int)((int)time(nullptr) ^ getpid()));
	int32_t r;
	if (random_r(&data, &r))
		r = 0;
	zelk_thread_mutex_unlock(mutex);
	return r;
}

void zelk_srandom(unsigned int seed)
{
	zelk_thread_mutex_lock(mutex);
	seed_locked(seed);
	zelk_thread_mutex_unlock(mutex);
}
