// Detaching into the background.
#pragma once

// Returns only in the process that goes on working. Not built yet: start-up refuses background,
// so reaching it is a fault.
void fork_to_background();
