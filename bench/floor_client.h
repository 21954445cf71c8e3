/* What the benchmarks' bare clients share: one libpulse connection, made
 * once and kept, with the device operations of the module on the default
 * sink, each waiting for its reply; and the clock the benchmarks stamp with. */
#ifndef VOLKNOB_BENCH_FLOOR_CLIENT_H
#define VOLKNOB_BENCH_FLOOR_CLIENT_H

#include <pulse/pulseaudio.h>

struct floor_client {
  pa_mainloop *loop;
  pa_context *context;
};

struct sink_state {
  pa_volume_t volume; /* the loudest channel */
  int muted;
};

/* 0 once connected to the server libpulse finds (PULSE_SERVER), -1 when none answers. */
int floor_connect(struct floor_client *client, const char *name);
void floor_disconnect(struct floor_client *client);
/* The cause of the last failure. */
const char *floor_error(const struct floor_client *client);

/* One round trip each; 0 on success, -1 when the server refused or the connection broke. */
int floor_read_sink(struct floor_client *client, struct sink_state *state);
int floor_write_volume(struct floor_client *client, pa_volume_t volume);
int floor_write_mute(struct floor_client *client, int muted);

/* Whole percents as pactl shows them. */
int floor_percent_of(pa_volume_t volume);
pa_volume_t floor_volume_of(int percent);

/* CLOCK_MONOTONIC, the clock of process.hrtime.bigint(). */
long long floor_now_ns(void);
void floor_sleep_ms(double ms);

#endif
