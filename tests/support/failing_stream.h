// A read stream that fails part way, for loads that must not take a file read in part.
#pragma once

#include <cstdio>
#include <string>

namespace zelk_test
{

// A stream that reads as data, then fails with EIO: a read error, which is no end of file.
// fclose releases it; NULL when it could not be opened.
FILE *open_failing_stream(const std::string &data);

} // namespace zelk_test
