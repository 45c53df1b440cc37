#include "platform/threads.h"

#include <unistd.h>

// The initial thread's id is the process id; every other thread has its own.
int pthread_main_np(void) { return gettid() == getpid() ? 1 : 0; }
