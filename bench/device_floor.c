/* The floor of the by-id device benchmark: a bare libpulse client with one
 * connection, made once and kept, that makes the device operations of
 * volknob/devices on one named sink or source, each timed from its first
 * request to its last reply. Usage: device_floor NAME sink|source. Prints
 * "ready" once connected, then reads one command a line from stdin:
 *
 *   get N       N reads of the device by name, for its volume
 *   getmute N   N reads of the device by name, for its mute
 *   set N       N volume writes that keep the balance, one percent up and
 *               down in turn: on PulseAudio a mono write by name, which the
 *               server scales over the channels, one request; on any other
 *               server (PipeWire sets the other channels to silence) a read
 *               of the channels and a write of them scaled, two requests
 *   setmute N   N mute writes by name, the opposite of the current state and back
 *
 * and answers each with "ok" and the nanoseconds of every operation, or with
 * "error" and the cause. */
#include <stdio.h>
#include <string.h>

#include "floor_client.h"

struct device {
  const char *name;
  int source;
  int scales_mono_writes;
};

struct info_reply {
  int found;
  uint32_t index;
  pa_cvolume volume;
  int muted;
};

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  struct info_reply *reply = userdata;
  if (info == NULL) return;
  *reply = (struct info_reply){1, info->index, info->volume, info->mute};
}

static void on_source(pa_context *context, const pa_source_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  struct info_reply *reply = userdata;
  if (info == NULL) return;
  *reply = (struct info_reply){1, info->index, info->volume, info->mute};
}

static void on_server(pa_context *context, const pa_server_info *info, void *userdata) {
  (void)context;
  if (info != NULL) *(int *)userdata = strcmp(info->server_name, "pulseaudio") == 0;
}

static int read_device(struct floor_client *client, const struct device *device, struct info_reply *reply) {
  reply->found = 0;
  pa_operation *operation = device->source
                                ? pa_context_get_source_info_by_name(client->context, device->name, on_source, reply)
                                : pa_context_get_sink_info_by_name(client->context, device->name, on_sink, reply);
  if (floor_wait(client, operation) < 0) return -1;
  return reply->found ? 0 : -1;
}

static int write_volume(struct floor_client *client, const struct device *device, pa_volume_t volume) {
  int success = 0;
  pa_operation *operation;
  if (device->scales_mono_writes) {
    pa_cvolume mono;
    pa_cvolume_set(&mono, 1, volume);
    operation = device->source
                    ? pa_context_set_source_volume_by_name(client->context, device->name, &mono, floor_on_ack, &success)
                    : pa_context_set_sink_volume_by_name(client->context, device->name, &mono, floor_on_ack, &success);
  } else {
    struct info_reply reply;
    if (read_device(client, device, &reply) < 0) return -1;
    pa_cvolume_scale(&reply.volume, volume);
    operation =
        device->source
            ? pa_context_set_source_volume_by_index(client->context, reply.index, &reply.volume, floor_on_ack, &success)
            : pa_context_set_sink_volume_by_index(client->context, reply.index, &reply.volume, floor_on_ack, &success);
  }
  if (floor_wait(client, operation) < 0) return -1;
  return success ? 0 : -1;
}

static int write_mute(struct floor_client *client, const struct device *device, int muted) {
  int success = 0;
  pa_operation *operation =
      device->source ? pa_context_set_source_mute_by_name(client->context, device->name, muted, floor_on_ack, &success)
                     : pa_context_set_sink_mute_by_name(client->context, device->name, muted, floor_on_ack, &success);
  if (floor_wait(client, operation) < 0) return -1;
  return success ? 0 : -1;
}

struct block {
  struct floor_client *client;
  const struct device *device;
  const char *command;
};

static int accept_command(void *context, const char *command) {
  struct block *block = context;
  block->command = command;
  return strcmp(command, "get") == 0 || strcmp(command, "getmute") == 0 || strcmp(command, "set") == 0 ||
         strcmp(command, "setmute") == 0;
}

/* Makes the block's operations from the device's current state. */
static int run(void *context, long long *samples, int count) {
  const struct block *block = context;
  struct floor_client *client = block->client;
  const struct device *device = block->device;
  struct info_reply state;
  if (read_device(client, device, &state) < 0) return -1;
  const int percent = floor_percent_of(pa_cvolume_max(&state.volume));
  const int level = percent > 100 ? 100 : percent;
  const int other = level < 100 ? level + 1 : level - 1;
  for (int i = 0; i < count; ++i) {
    const long long began = floor_now_ns();
    int result;
    if (strcmp(block->command, "set") == 0) {
      result = write_volume(client, device, floor_volume_of(i % 2 == 0 ? other : level));
    } else if (strcmp(block->command, "setmute") == 0) {
      result = write_mute(client, device, i % 2 == 0 ? !state.muted : state.muted);
    } else {
      struct info_reply read;
      result = read_device(client, device, &read);
    }
    samples[i] = floor_now_ns() - began;
    if (result < 0) return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[2], "sink") != 0 && strcmp(argv[2], "source") != 0)) {
    fputs("usage: device_floor NAME sink|source\n", stderr);
    return 2;
  }
  struct floor_client client;
  struct device device = {argv[1], strcmp(argv[2], "source") == 0, 0};
  if (floor_connect(&client, "volknob bench device floor") < 0 ||
      floor_wait(&client, pa_context_get_server_info(client.context, on_server, &device.scales_mono_writes)) < 0) {
    fprintf(stderr, "device_floor: cannot connect: %s\n", floor_error(&client));
    return 1;
  }
  struct block block = {&client, &device, NULL};
  floor_serve(&client, accept_command, run, &block);
  floor_disconnect(&client);
  return 0;
}
