// What tests and benchmarks read of a hash map's inside.
#pragma once

#include "private.h"

#include <algorithm>

namespace zelk_test {

// The number of entries in the fullest bucket.
inline int longest_chain(const zelk_hashmap *m)
{
	int longest = 0;
	for (int i = 0; i < m->bucket_count; i++) {
		int n = 0;
		for (auto e = m->buckets[i]; e; e = e->next)
			n++;
		longest = std::max(longest, n);
	}
	return longest;
}

} // namespace zelk_test
