// Binds the glibc functions that gained a new symbol version after glibc 2.28
// to their first version, so that the module loads on glibc 2.28. The linker's
// --wrap sends every reference to one of them, also those of the static
// libstdc++, to the __wrap_ function of the same name here.
// VOLKNOB_GLIBC_BASE is the architecture's first glibc version, from CMake.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#define VOLKNOB_FIRST_VERSION(name) __asm__(".symver volknob_first_" #name ", " #name "@" VOLKNOB_GLIBC_BASE)

VOLKNOB_FIRST_VERSION(pthread_create);
VOLKNOB_FIRST_VERSION(pthread_join);
VOLKNOB_FIRST_VERSION(pthread_sigmask);
VOLKNOB_FIRST_VERSION(dlopen);
VOLKNOB_FIRST_VERSION(dlsym);
VOLKNOB_FIRST_VERSION(dlclose);

// NOLINTBEGIN(bugprone-reserved-identifier): the names that --wrap expects.
extern "C" {

int volknob_first_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int volknob_first_pthread_join(pthread_t, void**);
int volknob_first_pthread_sigmask(int, const sigset_t*, sigset_t*);
void* volknob_first_dlopen(const char*, int);
void* volknob_first_dlsym(void*, const char*);
int volknob_first_dlclose(void*);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  return volknob_first_pthread_create(thread, attributes, start, argument);
}
int __wrap_pthread_join(pthread_t thread, void** result) { return volknob_first_pthread_join(thread, result); }
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return volknob_first_pthread_sigmask(how, set, old);
}
void* __wrap_dlopen(const char* file, int mode) { return volknob_first_dlopen(file, mode); }
void* __wrap_dlsym(void* handle, const char* name) { return volknob_first_dlsym(handle, name); }
int __wrap_dlclose(void* handle) { return volknob_first_dlclose(handle); }

// glibc 2.32's flag that lets libstdc++ skip atomic reference counts in a
// process with one thread. Zero: the counts are always atomic, which is right
// for any process.
char __wrap___libc_single_threaded = 0;

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
