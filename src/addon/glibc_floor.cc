// src/addon is the module entry: its registration with the host, the core
// functions' export table, the way in to the other APIs' tables, and the
// glibc floor of the Linux build (this file).
//
// Binds the glibc functions that gained a new symbol version after glibc 2.28
// to their first version, so that the module loads on glibc 2.28. The linker's
// --wrap sends every reference to one of them, also those of the static
// libstdc++, to the __wrap_ function of the same name here. Two have no older
// version and are built from older functions: fstat (a function of its own
// since 2.33) and pthread_cond_clockwait (2.30).
// From CMake: VOLKNOB_GLIBC_BASE, the architecture's first glibc version, and
// VOLKNOB_STAT_VER, the struct stat layout that its __fxstat expects.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#define VOLKNOB_FIRST_VERSION(name) __asm__(".symver volknob_first_" #name ", " #name "@" VOLKNOB_GLIBC_BASE)

VOLKNOB_FIRST_VERSION(pthread_create);
VOLKNOB_FIRST_VERSION(pthread_join);
VOLKNOB_FIRST_VERSION(pthread_sigmask);
VOLKNOB_FIRST_VERSION(pthread_attr_setstacksize);
VOLKNOB_FIRST_VERSION(dlopen);
VOLKNOB_FIRST_VERSION(dlsym);
VOLKNOB_FIRST_VERSION(dlclose);
VOLKNOB_FIRST_VERSION(dladdr);
VOLKNOB_FIRST_VERSION(__fxstat);

// NOLINTBEGIN(bugprone-reserved-identifier): the names that --wrap expects.
extern "C" {

int volknob_first_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int volknob_first_pthread_join(pthread_t, void**);
int volknob_first_pthread_sigmask(int, const sigset_t*, sigset_t*);
int volknob_first_pthread_attr_setstacksize(pthread_attr_t*, size_t);
void* volknob_first_dlopen(const char*, int);
void* volknob_first_dlsym(void*, const char*);
int volknob_first_dlclose(void*);
int volknob_first_dladdr(const void*, Dl_info*);
int volknob_first___fxstat(int, int, struct stat*);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  return volknob_first_pthread_create(thread, attributes, start, argument);
}
int __wrap_pthread_join(pthread_t thread, void** result) { return volknob_first_pthread_join(thread, result); }
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return volknob_first_pthread_sigmask(how, set, old);
}
int __wrap_pthread_attr_setstacksize(pthread_attr_t* attributes, size_t size) {
  return volknob_first_pthread_attr_setstacksize(attributes, size);
}
void* __wrap_dlopen(const char* file, int mode) { return volknob_first_dlopen(file, mode); }
void* __wrap_dlsym(void* handle, const char* name) { return volknob_first_dlsym(handle, name); }
int __wrap_dlclose(void* handle) { return volknob_first_dlclose(handle); }
int __wrap_dladdr(const void* address, Dl_info* info) { return volknob_first_dladdr(address, info); }

int __wrap_fstat(int fd, struct stat* status) { return volknob_first___fxstat(VOLKNOB_STAT_VER, fd, status); }

// A wait until a deadline on `clock` (std::condition_variable's steady clock):
// the same time from now, as a deadline on the real-time clock that
// pthread_cond_timedwait takes.
int __wrap_pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(condition, mutex, deadline);
  constexpr long long kNanosecondsPerSecond = 1000000000;
  timespec now{};
  timespec realNow{};
  if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &realNow) != 0) return EINVAL;
  long long remaining = (deadline->tv_sec - now.tv_sec) * kNanosecondsPerSecond + (deadline->tv_nsec - now.tv_nsec);
  if (remaining < 0) remaining = 0;
  long long realDeadline = realNow.tv_sec * kNanosecondsPerSecond + realNow.tv_nsec + remaining;
  timespec realTimeout{};
  realTimeout.tv_sec = static_cast<time_t>(realDeadline / kNanosecondsPerSecond);
  realTimeout.tv_nsec = static_cast<long>(realDeadline % kNanosecondsPerSecond);
  return pthread_cond_timedwait(condition, mutex, &realTimeout);
}

// glibc 2.32's flag that lets libstdc++ skip atomic reference counts in a
// process with one thread. Zero: the counts are always atomic, which is right
// for any process.
char __wrap___libc_single_threaded = 0;

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
