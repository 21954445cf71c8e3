/* What the lag benchmarks share: the levels one trial moves the default sink
 * between, how a read compares with them, and the durations they print. */
#ifndef VOLKNOB_BENCH_LAG_TRIAL_H
#define VOLKNOB_BENCH_LAG_TRIAL_H

#include <pulse/pulseaudio.h>
#include <stddef.h>

#include "floor_client.h"

struct levels {
  pa_volume_t volume; /* the loudest channel */
  int muted;
};

enum seen { SEEN_OLD, SEEN_NEW, SEEN_OTHER };

/* How a read of the sink compares with a trial's levels; a mute trial looks at mute alone. */
enum seen lag_classify(int mute_trial, const pa_cvolume *volume, int muted, const struct levels *from,
                       const struct levels *to);
/* A trial from the sink's current state: mute flipped, or the volume moved to
 * a random whole percent at least two away. */
void lag_plan(int mute_trial, const pa_cvolume *volume, int muted, struct levels *from, struct levels *to);

/* The server's name and version into `text`, "?" when it did not answer. */
void lag_describe_server(struct floor_client *client, char *text, size_t size);

/* Durations in ns. */
struct samples {
  long long *values;
  int count;
};

void samples_init(struct samples *samples, int capacity);
void samples_add(struct samples *samples, long long value);
/* One line: count, min, median, p99 and max in ms. Sorts the samples. */
void samples_print(const char *name, struct samples *samples);

#endif
