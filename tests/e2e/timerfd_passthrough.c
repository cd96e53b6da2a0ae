// Preloaded in front of libfaketime in the wall-clock tests. libfaketime shifts every absolute
// timerfd expiry by its fake offset without asking which clock the descriptor runs on, so an
// event loop's steady-clock timer armed "at once" lands hours before the clock's zero and is
// refused. The agent's timers never read the wall clock; here they reach the C library as set.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/timerfd.h>

int timerfd_settime(int fd, int flags, const struct itimerspec* new_value,
                    struct itimerspec* old_value) {
  typedef int (*settime_fn)(int, int, const struct itimerspec*, struct itimerspec*);
  static settime_fn real;
  if (real == NULL) {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc != NULL) real = (settime_fn)dlsym(libc, "timerfd_settime");
  }
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, flags, new_value, old_value);
}
