/* The floor of a process's first call: loads libpulse at run time, as the
 * module must, resolves the functions it calls, connects, and reads the
 * default sink once. Prints the nanoseconds from the start of main() to the
 * read's reply, or "error" and the cause. */
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <time.h>

/* The measured span opens before the library is loaded, so loading, symbol lookup, connection and
   query all count. main fills a table of function pointers, then drives one main loop by hand,
   first until the context is ready and then until the query stops running. on_sink runs inside
   those iterations and reports through an int that main owns. */
static long long now_ns(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return at.tv_sec * 1000000000LL + at.tv_nsec;
}

/* __typeof__ takes each signature from the header without evaluating the operand, so the program
   needs no link-time reference to libpulse. */
struct functions {
  __typeof__(&pa_mainloop_new) mainloop_new;
  __typeof__(&pa_mainloop_get_api) mainloop_get_api;
  __typeof__(&pa_mainloop_iterate) mainloop_iterate;
  __typeof__(&pa_context_new) context_new;
  __typeof__(&pa_context_connect) context_connect;
  __typeof__(&pa_context_get_state) context_get_state;
  __typeof__(&pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
  __typeof__(&pa_operation_get_state) operation_get_state;
};

/* libpulse ends a listing with a call whose info is NULL, also on error, so only a real sink sets
   the flag. */
static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  if (info != NULL) *(int *)userdata = 1;
}

int main(void) {
  const long long began = now_ns();
  void *library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("error %s\n", dlerror());
    return 1;
  }
  struct functions pa;
  /* Each row pairs a symbol with the field that receives it. A new field needs a row too, since pa
     is not cleared. */
  const struct {
    const char *name;
    void **slot;
  } slots[] = {
      {"pa_mainloop_new", (void **)&pa.mainloop_new},
      {"pa_mainloop_get_api", (void **)&pa.mainloop_get_api},
      {"pa_mainloop_iterate", (void **)&pa.mainloop_iterate},
      {"pa_context_new", (void **)&pa.context_new},
      {"pa_context_connect", (void **)&pa.context_connect},
      {"pa_context_get_state", (void **)&pa.context_get_state},
      {"pa_context_get_sink_info_by_name", (void **)&pa.context_get_sink_info_by_name},
      {"pa_operation_get_state", (void **)&pa.operation_get_state},
  };
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    *slots[i].slot = dlsym(library, slots[i].name);
    if (*slots[i].slot == NULL) {
      printf("error no %s\n", slots[i].name);
      return 1;
    }
  }
  pa_mainloop *loop = pa.mainloop_new();
  pa_context *context = pa.context_new(pa.mainloop_get_api(loop), "first-call-floor");
  /* This only starts the connection; the handshake advances in the iterations below. NOAUTOSPAWN
     keeps libpulse from launching a server itself. */
  if (pa.context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) {
    printf("error connect\n");
    return 1;
  }
  for (;;) {
    const pa_context_state_t state = pa.context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || pa.mainloop_iterate(loop, 1, NULL) < 0) {
      printf("error connection failed\n");
      return 1;
    }
  }
  int found = 0;
  pa_operation *operation = pa.context_get_sink_info_by_name(context, "@DEFAULT_SINK@", on_sink, &found);
  /* A NULL or cancelled operation ends the wait with found still 0, which is reported below. */
  while (operation != NULL && pa.operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (pa.mainloop_iterate(loop, 1, NULL) < 0) break;
  }
  const long long took = now_ns() - began;
  if (!found) {
    printf("error no default sink\n");
    return 1;
  }
  printf("%lld\n", took);
  return 0;
}
