#include "kiv_entry.h"

// The stack's layers are not part of the build yet: starting it answers the code of a stack
// whose stage failed, and stopping it has nothing to stop.
int kiv_ulka_init(void) { return KIV_ERR_STACK_FAILED; }

int kiv_ulka_deinit(void) { return 0; }
