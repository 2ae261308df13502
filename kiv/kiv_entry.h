// Start and stop of the pipeline stack over the USB bulk link. The link core reaches them through
// UlkaCommand_RegKivStack, which this library calls before its first pipeline starts the stack.
#ifndef KIV_ENTRY_H
#define KIV_ENTRY_H

#define KIV_ERR_STACK_FAILED (-10001)

// 0 once every stage of the stack is up, KIV_ERR_STACK_FAILED otherwise.
int kiv_ulka_init(void);
// Always 0: the stack is down afterwards.
int kiv_ulka_deinit(void);

#endif  // KIV_ENTRY_H
