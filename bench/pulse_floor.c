/* The floor of the volume benchmark: a bare libpulse client with one
 * connection, made once and kept, that makes the module's device operations
 * on the default sink and times each from its request to its reply. Prints
 * "ready" once connected, then reads one command a line from stdin:
 *
 *   get N       N reads of the sink's state, for its volume
 *   getmute N   N reads of the sink's state, for its mute
 *   set N       N writes of a mono volume, one percent up and down in turn
 *               from the current level, so that every write changes it
 *   setmute N   N mute writes, the opposite of the current state and back
 *   gap MS      sleep MS before each operation of the later commands
 *
 * and answers each with "ok" and the nanoseconds of every operation, or with
 * "error" and the cause. */
#include <stdio.h>
#include <string.h>

#include "floor_client.h"

enum operation { kGet, kGetMute, kSet, kSetMute, kUnknown };

static enum operation operation_of(const char *command) {
  if (strcmp(command, "get") == 0) return kGet;
  if (strcmp(command, "getmute") == 0) return kGetMute;
  if (strcmp(command, "set") == 0) return kSet;
  if (strcmp(command, "setmute") == 0) return kSetMute;
  return kUnknown;
}

struct block {
  struct floor_client *client;
  enum operation operation;
  double gap_ms;
};

/* Makes the block's operations from the sink's current state. */
static int run(void *context, long long *samples, int count) {
  const struct block *block = context;
  struct floor_client *client = block->client;
  struct sink_state state;
  if (floor_read_sink(client, &state) < 0) return -1;
  const int level = floor_percent_of(state.volume) > 100 ? 100 : floor_percent_of(state.volume);
  const int other = level < 100 ? level + 1 : level - 1;
  for (int i = 0; i < count; ++i) {
    floor_sleep_ms(block->gap_ms);
    const long long began = floor_now_ns();
    int result;
    switch (block->operation) {
      case kSet:
        result = floor_write_volume(client, floor_volume_of(i % 2 == 0 ? other : level));
        break;
      case kSetMute:
        result = floor_write_mute(client, i % 2 == 0 ? !state.muted : state.muted);
        break;
      default: {
        struct sink_state read;
        result = floor_read_sink(client, &read);
      }
    }
    samples[i] = floor_now_ns() - began;
    if (result < 0) return -1;
  }
  return 0;
}

int main(void) {
  struct floor_client client;
  if (floor_connect(&client, "volknob bench volume floor") < 0) {
    fprintf(stderr, "pulse_floor: cannot connect: %s\n", floor_error(&client));
    return 1;
  }
  puts("ready");
  fflush(stdout);

  double gap_ms = 0;
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    char command[32];
    double argument;
    const int parsed = sscanf(line, "%31s %lf", command, &argument) == 2;
    const enum operation operation = parsed ? operation_of(command) : kUnknown;
    if (parsed && strcmp(command, "gap") == 0 && argument >= 0 && argument <= 10000) {
      gap_ms = argument;
      puts("ok");
    } else if (operation == kUnknown || argument < 1 || argument > 1000000) {
      printf("error bad command: %s\n", line);
    } else {
      struct block block = {&client, operation, gap_ms};
      floor_measure(&client, command, (int)argument, run, &block);
    }
    fflush(stdout);
  }
  floor_disconnect(&client);
  return 0;
}
