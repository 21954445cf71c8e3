/*
 * Picks the change a trial makes, judges whether a later read shows the state before or after it,
 * and summarises the measured durations. The smallest planned volume move, a fiftieth of full
 * volume, exceeds twice the tolerance of a two-hundredth, so one read cannot match both levels.
 */
#include "lag_trial.h"

#include <stdio.h>
#include <stdlib.h>

#include "floor_client.h"

struct server_text {
  char *text;
  size_t size;
};

static void on_server_info(pa_context *context, const pa_server_info *info, void *userdata) {
  (void)context;
  const struct server_text *server = userdata;
  if (info != NULL) snprintf(server->text, server->size, "%s %s", info->server_name, info->server_version);
}

void lag_describe_server(struct floor_client *client, char *text, size_t size) {
  /* Written first, so the placeholder stands if no reply comes and the wait's result can be
     ignored. */
  snprintf(text, size, "?");
  struct server_text server = {text, size};
  (void)floor_wait(client, pa_context_get_server_info(client->context, on_server_info, &server));
}

/* Half a percent: the server may round a written volume by a step or two. */
static int near(pa_volume_t a, pa_volume_t b) { return (a > b ? a - b : b - a) <= PA_VOLUME_NORM / 200; }

enum seen lag_classify(int mute_trial, const pa_cvolume *volume, int muted, const struct levels *from,
                       const struct levels *to) {
  /* Volume is ignored here, and SEEN_OTHER cannot result. */
  if (mute_trial) return muted == to->muted ? SEEN_NEW : SEEN_OLD;
  const pa_volume_t loudest = pa_cvolume_max(volume);
  if (near(loudest, to->volume)) return SEEN_NEW;
  return near(loudest, from->volume) ? SEEN_OLD : SEEN_OTHER;
}

static pa_volume_t random_target(pa_volume_t current) {
  for (;;) {
    const pa_volume_t target = floor_volume_of(rand() % 101);
    /* Volumes are unsigned, so the smaller is subtracted from the larger. From 50 percent (32768),
       49 is drawn again (655 away, under 1310) and 48 is accepted (1311). */
    if ((target > current ? target - current : current - target) >= PA_VOLUME_NORM / 50) return target;
  }
}

void lag_plan(int mute_trial, const pa_cvolume *volume, int muted, struct levels *from, struct levels *to) {
  from->volume = pa_cvolume_max(volume);
  from->muted = muted;
  *to = *from;
  if (mute_trial) {
    to->muted = !from->muted;
  } else {
    to->volume = random_target(from->volume);
  }
}

/* The array never grows, so capacity must cover all later samples_add calls. */
void samples_init(struct samples *samples, int capacity) {
  samples->values = calloc((size_t)capacity, sizeof(long long));
  samples->count = 0;
}

void samples_add(struct samples *samples, long long value) { samples->values[samples->count++] = value; }

static int compare(const void *a, const void *b) {
  const long long x = *(const long long *)a, y = *(const long long *)b;
  /* Comparing avoids squeezing a long long difference into an int. */
  return (x > y) - (x < y);
}

void samples_print(const char *name, struct samples *samples) {
  if (samples->count == 0) {
    printf("    %-40s none\n", name);
    return;
  }
  qsort(samples->values, (size_t)samples->count, sizeof(long long), compare);
  const long long *v = samples->values;
  const int n = samples->count;
  /* With 200 samples this is index 198, the second largest; with 100 it is 99, the maximum. */
  int p99 = (int)(0.99 * n);
  if (p99 >= n) p99 = n - 1;
  printf("    %-40s n=%4d  min %8.3f  median %8.3f  p99 %8.3f  max %8.3f ms\n", name, n, v[0] / 1e6, v[n / 2] / 1e6,
         v[p99] / 1e6, v[n - 1] / 1e6);
}
