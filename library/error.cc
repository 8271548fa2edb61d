// Texts of the library's error codes.
#include "private.h"

#include <array>

namespace {

// Turns an error code into translated text: zelk_strerror indexes this array with the negated
// code, so the order here must match the codes.
constexpr std::array<const char *, 13> error_texts = {
	N_("Success"),
	N_("General error"),
	N_("No memory"),
	N_("Invalid value"),
	N_("Timeout"),
	N_("Connect error"),
	N_("Handshake error"),
	N_("Certificate error"),
	N_("libzelk has been built without TLS support"),
	N_("Failed to parse XML"),
	N_("Failed to open file"),
	N_("I/O error"),
	N_("Unsupported function"),
};

} // namespace

const char *zelk_strerror(int code)
{
	// Valid codes run from 0 down to -12; -3 reads index 3, "Invalid value".
	if (code > 0 || code < -(int)(error_texts.size() - 1))
		return _("Unknown error");
	return _(error_texts[-code]);
}
