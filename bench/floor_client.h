/* What the benchmarks' bare clients share: one libpulse connection, made
 * once and kept, with the device operations of the module on the default
 * sink, each waiting for its reply; the waits for any other operation's
 * reply; the answer to a command of the floors that serve stdin; and the
 * clock the benchmarks stamp with. */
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

/* Run the loop until the operation has its reply, and unref it: 0 once it
 * is done, -1 when it is NULL (not sent) or the connection broke first. */
int floor_wait(struct floor_client *client, pa_operation *operation);
/* The same for every one of `count` operations sent together: 0 once all are
 * done, -1 when one is NULL or did not complete. */
int floor_wait_all(struct floor_client *client, pa_operation **operations, int count);
/* A pa_context_success_cb_t that stores `success` in the int at `userdata`. */
void floor_on_ack(pa_context *context, int success, void *userdata);

/* One round trip each; 0 on success, -1 when the server refused or the connection broke. */
int floor_read_sink(struct floor_client *client, struct sink_state *state);
int floor_write_volume(struct floor_client *client, pa_volume_t volume);
int floor_write_mute(struct floor_client *client, int muted);

/* Whole percents as pactl shows them. */
int floor_percent_of(pa_volume_t volume);
pa_volume_t floor_volume_of(int percent);

/* Makes `count` timed operations through `run`, which stores the time of each
 * in ns and returns 0, or -1 when one failed, and answers the command on
 * stdout with one line, unflushed: "ok" and the times, or "error" and the
 * cause. */
typedef int (*floor_run)(void *context, long long *samples, int count);
void floor_measure(struct floor_client *client, const char *command, int count, floor_run run, void *context);
/* Says "ready", then answers each "COMMAND COUNT" line of stdin until it
 * ends: through floor_measure when `accept` takes the command (storing in
 * `context` what `run` needs for it) and COUNT is 1 to 1000000; else with
 * an error that shows the line. */
typedef int (*floor_accept)(void *context, const char *command);
void floor_serve(struct floor_client *client, floor_accept accept, floor_run run, void *context);

/* CLOCK_MONOTONIC, the clock of process.hrtime.bigint(). */
long long floor_now_ns(void);
void floor_sleep_ms(double ms);

#endif
