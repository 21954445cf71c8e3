/* The floor of the change benchmarks: a bare libpulse client, apart from the
 * module, subscribed to the events of sinks (no argument, or `sink`) or of
 * sink inputs (`sink-input`). For each change it asks for the changed
 * object's state, as the module's watchers do, and prints the
 * CLOCK_MONOTONIC time at which that state arrived and its volume (the
 * loudest channel). Prints "ready" once subscribed. */
#include <stdio.h>
#include <string.h>

#include "floor_client.h"

static void print_arrival(const pa_cvolume *volume) {
  printf("%lld %u\n", floor_now_ns(), pa_cvolume_max(volume));
  fflush(stdout);
}

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  (void)userdata;
  if (info != NULL) print_arrival(&info->volume);
}

static void on_sink_input(pa_context *context, const pa_sink_input_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  (void)userdata;
  if (info != NULL) print_arrival(&info->volume);
}

static void on_event(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
  const pa_subscription_event_type_t facility = *(const pa_subscription_event_type_t *)userdata;
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != facility) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
  pa_operation *operation = facility == PA_SUBSCRIPTION_EVENT_SINK
                                ? pa_context_get_sink_info_by_index(context, index, on_sink, NULL)
                                : pa_context_get_sink_input_info(context, index, on_sink_input, NULL);
  if (operation != NULL) pa_operation_unref(operation);
}

/* Ends the program once the server is gone, so that no subscriber outlives it. */
static void on_state(pa_context *context, void *userdata) {
  pa_mainloop_api *api = userdata;
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) api->quit(api, 1);
}

static void on_subscribed(pa_context *context, int success, void *userdata) {
  (void)context;
  (void)userdata;
  if (success) {
    puts("ready");
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  const int sink_inputs = argc == 2 && strcmp(argv[1], "sink-input") == 0;
  if (argc > 2 || (argc == 2 && !sink_inputs && strcmp(argv[1], "sink") != 0)) {
    fputs("usage: pulse_subscriber [sink|sink-input]\n", stderr);
    return 2;
  }
  pa_subscription_event_type_t facility = sink_inputs ? PA_SUBSCRIPTION_EVENT_SINK_INPUT : PA_SUBSCRIPTION_EVENT_SINK;
  struct floor_client client;
  if (floor_connect(&client, "volknob bench floor") < 0) {
    fprintf(stderr, "pulse_subscriber: cannot connect: %s\n", floor_error(&client));
    return 1;
  }
  pa_context_set_state_callback(client.context, on_state, pa_mainloop_get_api(client.loop));
  pa_context_set_subscribe_callback(client.context, on_event, &facility);
  const pa_subscription_mask_t mask = sink_inputs ? PA_SUBSCRIPTION_MASK_SINK_INPUT : PA_SUBSCRIPTION_MASK_SINK;
  pa_operation_unref(pa_context_subscribe(client.context, mask, on_subscribed, NULL));
  int result = 0;
  pa_mainloop_run(client.loop, &result);
  return result;
}
