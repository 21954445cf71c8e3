/*
 * Turns libpulse's asynchronous calls into blocking ones on the calling thread. A request yields
 * an operation, and the wait functions turn the mainloop until the reply has run its callback,
 * which stores the answer through a pointer to the caller's variables. The connection must be
 * ready before the first request. On top of this, the serving loop reads commands from stdin and
 * hands the accepted ones to the caller's run function, whose timings become the answer line.
 */
#include "floor_client.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *const kSink = "@DEFAULT_SINK@";

int floor_connect(struct floor_client *client, const char *name) {
  client->loop = pa_mainloop_new();
  client->context = pa_context_new(pa_mainloop_get_api(client->loop), name);
  /* The flag keeps libpulse from starting a server itself. On failure the context stays allocated,
     so floor_error can still read the cause. */
  if (pa_context_connect(client->context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return -1;
  while (pa_context_get_state(client->context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(client->context))) return -1;
    /* The state changes only while the loop turns; the 1 makes it block for an event instead of
       spinning. */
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

int floor_wait(struct floor_client *client, pa_operation *operation) { return floor_wait_all(client, &operation, 1); }

int floor_wait_all(struct floor_client *client, pa_operation **operations, int count) {
  int result = 0;
  /* Turning the loop for one operation also runs callbacks of the others, so replies may come in
     any order. A failure does not end the pass, so every non-NULL operation is still unreferenced. */
  for (int i = 0; i < count; ++i) {
    if (operations[i] == NULL) {
      result = -1;
      continue;
    }
    while (pa_operation_get_state(operations[i]) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(client->loop, 1, NULL) < 0) break;
    }
    if (pa_operation_get_state(operations[i]) != PA_OPERATION_DONE) result = -1;
    pa_operation_unref(operations[i]);
  }
  return result;
}

/* A refused request still ends as done, so callers check this flag besides the result of the wait. */
void floor_on_ack(pa_context *context, int success, void *userdata) {
  (void)context;
  *(int *)userdata = success;
}

struct sink_reply {
  int found;
  struct sink_state *state;
};

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  struct sink_reply *reply = userdata;
  /* The closing call carries no info; when it is the only one, found stays 0. */
  if (info == NULL) return;
  reply->found = 1;
  reply->state->volume = pa_cvolume_max(&info->volume);
  reply->state->muted = info->mute;
}

int floor_read_sink(struct floor_client *client, struct sink_state *state) {
  struct sink_reply reply = {0, state};
  if (floor_wait(client, pa_context_get_sink_info_by_name(client->context, kSink, on_sink, &reply)) < 0) return -1;
  return reply.found ? 0 : -1;
}

int floor_write_volume(struct floor_client *client, pa_volume_t volume) {
  pa_cvolume mono;
  pa_cvolume_set(&mono, 1, volume);
  int success = 0;
  pa_operation *operation = pa_context_set_sink_volume_by_name(client->context, kSink, &mono, floor_on_ack, &success);
  if (floor_wait(client, operation) < 0) return -1;
  return success ? 0 : -1;
}

int floor_write_mute(struct floor_client *client, int muted) {
  int success = 0;
  if (floor_wait(client, pa_context_set_sink_mute_by_name(client->context, kSink, muted, floor_on_ack, &success)) < 0) {
    return -1;
  }
  return success ? 0 : -1;
}

void floor_measure(struct floor_client *client, const char *command, int count, floor_run run, void *context) {
  long long *samples = malloc(sizeof *samples * (size_t)count);
  if (samples == NULL) {
    puts("error out of memory");
  } else if (run(context, samples, count) < 0) {
    printf("error %s failed: %s\n", command, floor_error(client));
  } else {
    fputs("ok", stdout);
    for (int i = 0; i < count; ++i) printf(" %lld", samples[i]);
    putchar('\n');
  }
  free(samples);
}

void floor_serve(struct floor_client *client, floor_accept accept, floor_run run, void *context) {
  puts("ready");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    char command[32];
    int count = 0;
    /* The width 31 leaves a byte for the terminator. The buffer outlives the run call below, so
       accept may keep the pointer, as device_floor does. */
    const int parsed = sscanf(line, "%31s %d", command, &count) == 2;
    if (!parsed || !accept(context, command) || count < 1 || count > 1000000) {
      printf("error bad command: %s\n", line);
    } else {
      floor_measure(client, command, count, run, context);
    }
    /* Stdout to a pipe is block buffered, so without this a program waiting for the answer would
       hang. */
    fflush(stdout);
  }
}

int floor_percent_of(pa_volume_t volume) { return (int)((double)volume * 100.0 / PA_VOLUME_NORM + 0.5); }

/* Adding 0.5 rounds to nearest: 33 gives 21626.88, stored as 21627, which floor_percent_of turns
   back into 33. */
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
  /* An interrupted nanosleep writes the time left into wait, so the retry sleeps only the
     remainder. */
  while (nanosleep(&wait, &wait) < 0 && errno == EINTR) {
  }
}
