// The run's exit status.
#include "exit_status.h"

#include "zelk.h"

#include <atomic>

namespace
{

// Reported from every thread, so the compare and the store are one step.
std::atomic<int> exit_status;

} // namespace

void set_exit_status(int status)
{
	int kept = exit_status.load(std::memory_order_relaxed);
	do {
		if (kept != 0 && (unsigned)status >= (unsigned)kept)
			return;
	} while (!exit_status.compare_exchange_weak(kept, status, std::memory_order_relaxed));
	zelk_debug_printf("%s(%d)\n", "set_exit_status", status);
}

int get_exit_status()
{
	return exit_status.load(std::memory_order_relaxed);
}
