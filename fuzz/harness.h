// What the fuzz targets share.
#pragma once

#include "private.h"

#include <cstdint>

namespace fuzz
{

// The error log off, once: the targets feed it malformed input by the million.
inline void quiet_errors()
{
	static bool quiet = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		return true;
	}();
	(void)quiet;
}

} // namespace fuzz
