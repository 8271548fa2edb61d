// The option table's rows by long name, for the program's tests.
#pragma once

#include "options.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zelk_test
{

// The row of the option called name; a test failure and NULL when there is none.
inline const option *row(const char *name)
{
	for (const option &o : options)
		if (!strcmp(o.long_name, name))
			return &o;
	ADD_FAILURE() << "no row " << name;
	return nullptr;
}

} // namespace zelk_test
