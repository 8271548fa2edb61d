// The CSS token values and lengths by a scanner that flex makes from the CSS 2.1 rules, for
// checking the library's hand-written one.
#pragma once

#include <cstddef>
#include <vector>

namespace zelk_test {

struct css_oracle_token {
	int value;
	size_t length;
};

// An unterminated comment at the end gives no token, as in the library.
std::vector<css_oracle_token> css_oracle_tokens(const char *text, size_t length);

} // namespace zelk_test
