// Reads csv text with libcsv, as a spreadsheet or script would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk_test
{

using csv_rows = std::vector<std::vector<std::string>>;

// Every record of text, its fields unquoted; strict RFC 4180 parsing. A parse error adds a last
// row holding the one field "<parse error>".
csv_rows read_csv(std::string_view text);

} // namespace zelk_test
