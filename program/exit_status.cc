// The run's exit status.
#include "exit_status.h"

#include "zelk.h"

#include <atomic>

namespace
{

std::atomic<int> exit_status;

} // namespace

void set_exit_status(int status)
{
	// compare-and-swap, so two threads reporting at once cannot leave the higher code
	int current = exit_status.load();
	do {
		if (current && (unsigned)status >= (unsigned)current)
			return;
	} while (!exit_status.compare_exchange_weak(current, status));
	zelk_debug_printf("%s(%d)\n", "set_exit_status", status);
}

int get_exit_status()
{
	return exit_status.load();
}
