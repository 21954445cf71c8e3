#include "floor_client.h"

#include <errno.h>
#include <stddef.h>
#include <time.h>

static const char *const kSink = "@DEFAULT_SINK@";

int floor_connect(struct floor_client *client, const char *name) {
  client->loop = pa_mainloop_new();
  client->context = pa_context_new(pa_mainloop_get_api(client->loop), name);
  if (pa_context_connect(client->context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return -1;
  while (pa_context_get_state(client->context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(client->context))) return -1;
    if (pa_mainloop_iterate(client->loop, 1, NULL) < 0) return -1;
  }
  return 0;
}

void floor_disconnect(struct floor_client *client) {
  pa_context_disconnect(client->context);
  pa_context_unref(client->context);
  pa_mainloop_free(client->loop);
}

const char *floor_error(const struct floor_client *client) { return pa_strerror(pa_context_errno(client->context)); }

/* Runs the loop until the operation has its reply; -1 when the connection broke first. */
static int wait_for(struct floor_client *client, pa_operation *operation) {
  if (operation == NULL) return -1;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(client->loop, 1, NULL) < 0) break;
  }
  const int done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done ? 0 : -1;
}

struct sink_reply {
  int found;
  struct sink_state *state;
};

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  struct sink_reply *reply = userdata;
  if (info == NULL) return;
  reply->found = 1;
  reply->state->volume = pa_cvolume_max(&info->volume);
  reply->state->muted = info->mute;
}

static void on_ack(pa_context *context, int success, void *userdata) {
  (void)context;
  *(int *)userdata = success;
}

int floor_read_sink(struct floor_client *client, struct sink_state *state) {
  struct sink_reply reply = {0, state};
  if (wait_for(client, pa_context_get_sink_info_by_name(client->context, kSink, on_sink, &reply)) < 0) return -1;
  return reply.found ? 0 : -1;
}

int floor_write_volume(struct floor_client *client, pa_volume_t volume) {
  pa_cvolume mono;
  pa_cvolume_set(&mono, 1, volume);
  int success = 0;
  pa_operation *operation = pa_context_set_sink_volume_by_name(client->context, kSink, &mono, on_ack, &success);
  if (wait_for(client, operation) < 0) return -1;
  return success ? 0 : -1;
}

int floor_write_mute(struct floor_client *client, int muted) {
  int success = 0;
  if (wait_for(client, pa_context_set_sink_mute_by_name(client->context, kSink, muted, on_ack, &success)) < 0) {
    return -1;
  }
  return success ? 0 : -1;
}

int floor_percent_of(pa_volume_t volume) { return (int)((double)volume * 100.0 / PA_VOLUME_NORM + 0.5); }

pa_volume_t floor_volume_of(int percent) { return (pa_volume_t)((double)percent * PA_VOLUME_NORM / 100.0 + 0.5); }

long long floor_now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

void floor_sleep_ms(double ms) {
  if (ms <= 0) return;
  const long long ns = (long long)(ms * 1e6);
  struct timespec wait = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  while (nanosleep(&wait, &wait) < 0 && errno == EINTR) {
  }
}
