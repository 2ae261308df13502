#include "kiv_entry.h"

// The stack's layers are not part of the build yet: start and stop answer the code of a stack
// whose stage failed.
int kiv_ulka_init(void) { return KIV_ERR_STACK_FAILED; }

int kiv_ulka_deinit(void) { return KIV_ERR_STACK_FAILED; }
