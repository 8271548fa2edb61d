// The CSS token values and lengths by a scanner that flex makes from the CSS 2.1 rules, for
// checking the library's hand-written one.
#pragma once

#include <cstddef>
#include <vector>

namespace zelk_test
{

struct css_oracle_token {
	int value;
	size_t length;
	bool lone_byte; // a byte that is a token of its own; value is the byte
};

// An unterminated comment at the end gives no token, as in the library.
std::vector<css_oracle_token> css_oracle_tokens(const char *text, size_t length);

struct css_oracle_url {
	size_t offset, length;
};

// The URLs of url(...) and of the string after @import, found in those tokens.
std::vector<css_oracle_url> css_oracle_urls(const char *text, size_t length);

} // namespace zelk_test
