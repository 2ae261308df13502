// LeakSanitizer's suppressions for every sensing test program.
//
// UDT 4.11 keeps the packets that arrive for a socket still inside its connect() in a queue of at
// most 17 and drops any further one without freeing its copy (a 96-byte packet and its 1456-byte
// payload, allocated by the library's receive thread). A server that sends the moment it accepts
// does that whenever the client's connecting thread is held up, which a busy machine does. Only
// allocations with a frame inside libudt are suppressed; a leak of this project's code still fails.
extern "C" const char *__lsan_default_suppressions() { return "leak:libudt.so\n"; }
