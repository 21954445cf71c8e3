/* The floor of the device-change benchmark: a bare libpulse client, apart
 * from the module, subscribed to sink events. For each change it asks for the
 * sink's state, as the module's watcher does, and prints the CLOCK_MONOTONIC
 * time at which that state arrived and the sink's volume. Prints "ready" once
 * subscribed. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <time.h>

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  (void)userdata;
  if (info == NULL) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("%lld %u\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, pa_cvolume_max(&info->volume));
  fflush(stdout);
}

static void on_event(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
  (void)userdata;
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
  pa_operation_unref(pa_context_get_sink_info_by_index(context, index, on_sink, NULL));
}

static void on_subscribed(pa_context *context, int success, void *userdata) {
  (void)context;
  (void)userdata;
  if (success) {
    puts("ready");
    fflush(stdout);
  }
}

int main(void) {
  pa_mainloop *loop = pa_mainloop_new();
  pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "volknob bench floor");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, NULL) < 0) return 1;
  }
  pa_context_set_subscribe_callback(context, on_event, NULL);
  pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, on_subscribed, NULL));
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
