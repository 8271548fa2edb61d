/*
 * Collects libcsv's callbacks into rows: on_field appends to the row in progress, and on_row moves
 * that row into the result.
 */
#include "csv_reader.h"

#include <csv.h>

namespace zelk_test
{

namespace
{

struct reader_state {
	csv_rows rows;
	std::vector<std::string> row;
};

void on_field(void *data, size_t length, void *ctx)
{
	static_cast<reader_state *>(ctx)->row.emplace_back(static_cast<const char *>(data), length);
}

void on_row(int, void *ctx)
{
	reader_state *state = static_cast<reader_state *>(ctx);
	state->rows.push_back(std::move(state->row));
	// A moved-from vector has no specified content, so it is emptied before the next record.
	state->row.clear();
}

} // namespace

csv_rows read_csv(std::string_view text)
{
	csv_parser parser;
	reader_state state;
	csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
	// csv_fini delivers a last record that has no newline.
	bool ok = csv_parse(&parser, text.data(), text.size(), on_field, on_row, &state) == text.size() &&
	          csv_fini(&parser, on_field, on_row, &state) == 0;
	csv_free(&parser);
	if (!ok)
		state.rows.push_back({"<parse error>"});
	return std::move(state.rows);
}

} // namespace zelk_test
