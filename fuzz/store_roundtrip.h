// The check of the store-file targets: load the input, save the table, load the saved file
// again; the two tables must be the same.
#pragma once

#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz
{

// A time well inside every range the stores keep, so that rows neither expire nor overflow.
inline int64_t fixed_clock()
{
	return 1800000000;
}

// The rows one to a line in sorted order: a table in hash order compares by content.
inline std::string sorted_rows(std::vector<std::string> rows)
{
	std::sort(rows.begin(), rows.end());
	std::string out;
	for (const auto &r : rows)
		out += r + '\n';
	return out;
}

template <class Db> struct store_ops {
	Db *(*init)();                   // a new empty table
	int (*load)(void *db, FILE *fp); // the file callbacks
	int (*save)(void *db, FILE *fp);
	std::string (*dump)(Db *db); // the table's content, in an order of its own
	void (*free)(Db **db);
};

template <class Db> Db *load_table(const store_ops<Db> &ops, const char *data, size_t size)
{
	Db *db = ops.init();
	if (FILE *fp = fmemopen(const_cast<char *>(data), size, "r")) {
		if (size)
			ops.load(db, fp);
		fclose(fp);
	}
	return db;
}

// The whole test of one input; clock is the store's clock, fixed for the run.
template <class Db>
int store_roundtrip(const store_ops<Db> &ops, int64_t (*&clock)(void), const uint8_t *data, size_t size)
{
	quiet_errors();
	clock = fixed_clock;

	Db *first = load_table(ops, reinterpret_cast<const char *>(data), size);
	char *saved = nullptr;
	size_t saved_size = 0;
	FILE *out = open_memstream(&saved, &saved_size);
	if (ops.save(first, out))
		abort();
	fclose(out);
	Db *second = load_table(ops, saved, saved_size);
	if (ops.dump(first) != ops.dump(second))
		abort();
	ops.free(&first);
	ops.free(&second);
	free(saved);
	return 0;
}

} // namespace fuzz
