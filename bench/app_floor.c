/* The floor of the apps benchmark: a bare libpulse client with one
 * connection, made once and kept, that makes the requests of volknob/apps
 * for the streams of one application on one sink. Usage: app_floor SINK APP
 * [--clients] [--sinks]. Prints "ready" once connected, then reads one
 * command a line from stdin:
 *
 *   list N      N listings: every sink input, with every client (--clients)
 *               and every sink (--sinks) asked for together with them
 *   set N       N volume writes of the application, one percent up and down
 *               in turn: a listing as above, then, sent together, a write of
 *               each of the application's streams on SINK (the sink inputs
 *               whose application.name is APP) with its channels scaled to
 *               the level
 *   setmute N   N mute writes of the application, the opposite of its state
 *               (every stream muted or not) and back: a listing, then a
 *               write of each of its streams, sent together
 *   write N     N volume writes as `set`, of the streams that the block's
 *               first listing found, with no listing before each: the
 *               writes alone
 *   writemute N N mute writes as `setmute`, the writes alone
 *   inputs N    N listings of every sink input and every client, without
 *               the sinks, whatever the options
 *
 * and answers each with "ok" and the nanoseconds of every operation, or with
 * "error" and the cause. Without --sinks the sink's index is looked up once,
 * at the start. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floor_client.h"

struct target {
  const char *sink;
  const char *app;
  int with_clients;
  int with_sinks;
  uint32_t sink_index; /* kept when the listings have no sinks */
};

struct stream {
  uint32_t index;
  uint32_t sink;
  pa_cvolume volume;
  int muted;
  int of_app;
};

/* What one listing brought. */
struct listing {
  const struct target *target;
  struct stream *streams;
  int count;
  int capacity;
  int clients;
  uint32_t sink_index;
  int failed;
};

static void on_sink_input(pa_context *context, const pa_sink_input_info *info, int eol, void *userdata) {
  (void)context;
  struct listing *listing = userdata;
  if (eol < 0) listing->failed = 1;
  if (info == NULL) return;
  if (listing->count == listing->capacity) {
    const int capacity = listing->capacity ? listing->capacity * 2 : 64;
    struct stream *grown = realloc(listing->streams, sizeof *grown * (size_t)capacity);
    if (grown == NULL) {
      listing->failed = 1;
      return;
    }
    listing->streams = grown;
    listing->capacity = capacity;
  }
  const char *name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
  listing->streams[listing->count++] = (struct stream){info->index, info->sink, info->volume, info->mute,
                                                       name != NULL && strcmp(name, listing->target->app) == 0};
}

static void on_client(pa_context *context, const pa_client_info *info, int eol, void *userdata) {
  (void)context;
  struct listing *listing = userdata;
  if (eol < 0) listing->failed = 1;
  if (info != NULL) ++listing->clients;
}

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  struct listing *listing = userdata;
  if (eol < 0) listing->failed = 1;
  if (info != NULL && strcmp(info->name, listing->target->sink) == 0) listing->sink_index = info->index;
}

/* One listing, its requests sent together, with the clients and the sinks
 * as given; 0 on success. */
static int list_with(struct floor_client *client, const struct target *target, int with_clients, int with_sinks,
                     struct listing *listing) {
  listing->count = 0;
  listing->clients = 0;
  listing->failed = 0;
  listing->sink_index = with_sinks ? PA_INVALID_INDEX : target->sink_index;
  pa_operation *operations[3];
  int sent = 0;
  operations[sent++] = pa_context_get_sink_input_info_list(client->context, on_sink_input, listing);
  if (with_clients) operations[sent++] = pa_context_get_client_info_list(client->context, on_client, listing);
  if (with_sinks) operations[sent++] = pa_context_get_sink_info_list(client->context, on_sink, listing);
  if (floor_wait_all(client, operations, sent) < 0 || listing->failed) return -1;
  return 0;
}

/* One listing as the options ask. */
static int list(struct floor_client *client, const struct target *target, struct listing *listing) {
  return list_with(client, target, target->with_clients, target->with_sinks, listing);
}

/* What a write sets: the volume `level` on every stream, or its mute to `muted`. */
struct write {
  int mute;
  pa_volume_t level;
  int muted;
};

/* Whether the stream is one of the entry's: the application's, on SINK. */
static int of_entry(const struct listing *listing, const struct stream *stream) {
  return stream->of_app && stream->sink == listing->sink_index;
}

/* A write of each of the application's streams in `listing`, sent
 * together; -1 also when the application has no stream on the sink. */
static int write_listed(struct floor_client *client, struct listing *listing, const struct write *write) {
  pa_operation **operations = malloc(sizeof *operations * (size_t)(listing->count ? listing->count : 1));
  int *acks = calloc((size_t)(listing->count ? listing->count : 1), sizeof *acks);
  int sent = 0;
  int result = operations != NULL && acks != NULL ? 0 : -1;
  for (int i = 0; result == 0 && i < listing->count; ++i) {
    struct stream *stream = &listing->streams[i];
    if (!of_entry(listing, stream)) continue;
    if (write->mute) {
      operations[sent] =
          pa_context_set_sink_input_mute(client->context, stream->index, write->muted, floor_on_ack, &acks[sent]);
    } else {
      pa_cvolume_scale(&stream->volume, write->level);
      operations[sent] =
          pa_context_set_sink_input_volume(client->context, stream->index, &stream->volume, floor_on_ack, &acks[sent]);
    }
    ++sent;
  }
  if (result == 0 && (sent == 0 || floor_wait_all(client, operations, sent) < 0)) result = -1;
  for (int i = 0; result == 0 && i < sent; ++i) {
    if (!acks[i]) result = -1;
  }
  free(operations);
  free(acks);
  return result;
}

/* A listing, then the writes. */
static int write_each(struct floor_client *client, const struct target *target, struct listing *listing,
                      const struct write *write) {
  if (list(client, target, listing) < 0) return -1;
  return write_listed(client, listing, write);
}

enum command { kList, kSet, kSetMute, kWrite, kWriteMute, kInputs, kUnknown };

static enum command command_of(const char *name) {
  if (strcmp(name, "list") == 0) return kList;
  if (strcmp(name, "set") == 0) return kSet;
  if (strcmp(name, "setmute") == 0) return kSetMute;
  if (strcmp(name, "write") == 0) return kWrite;
  if (strcmp(name, "writemute") == 0) return kWriteMute;
  if (strcmp(name, "inputs") == 0) return kInputs;
  return kUnknown;
}

struct block {
  struct floor_client *client;
  const struct target *target;
  enum command command;
};

/* Makes the block's operations; a write block starts from the application's
 * current state: its loudest channel, and whether every stream is muted. */
static int accept_command(void *context, const char *command) {
  struct block *block = context;
  block->command = command_of(command);
  return block->command != kUnknown;
}

static int run(void *context, long long *samples, int count) {
  const struct block *block = context;
  struct listing listing = {block->target, NULL, 0, 0, 0, PA_INVALID_INDEX, 0};
  int result = list(block->client, block->target, &listing);
  pa_volume_t loudest = PA_VOLUME_MUTED;
  int muted = 1;
  for (int i = 0; i < listing.count; ++i) {
    if (!of_entry(&listing, &listing.streams[i])) continue;
    if (pa_cvolume_max(&listing.streams[i].volume) > loudest) loudest = pa_cvolume_max(&listing.streams[i].volume);
    muted = muted && listing.streams[i].muted;
  }
  const int percent = floor_percent_of(loudest);
  const int level = percent > 100 ? 100 : percent;
  const int other = level < 100 ? level + 1 : level - 1;
  for (int i = 0; result == 0 && i < count; ++i) {
    const int mute = block->command == kSetMute || block->command == kWriteMute;
    const struct write write = {mute, floor_volume_of(i % 2 == 0 ? other : level), i % 2 == 0 ? !muted : muted};
    const long long began = floor_now_ns();
    switch (block->command) {
      case kList:
        result = list(block->client, block->target, &listing);
        break;
      case kInputs:
        result = list_with(block->client, block->target, 1, 0, &listing);
        break;
      case kWrite:
      case kWriteMute:
        result = write_listed(block->client, &listing, &write);
        break;
      default:
        result = write_each(block->client, block->target, &listing, &write);
    }
    samples[i] = floor_now_ns() - began;
  }
  free(listing.streams);
  return result;
}

static void on_sink_index(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  if (info != NULL) *(uint32_t *)userdata = info->index;
}

int main(int argc, char **argv) {
  struct target target = {NULL, NULL, 0, 0, PA_INVALID_INDEX};
  int bad = argc < 3;
  for (int i = 3; !bad && i < argc; ++i) {
    if (strcmp(argv[i], "--clients") == 0) {
      target.with_clients = 1;
    } else if (strcmp(argv[i], "--sinks") == 0) {
      target.with_sinks = 1;
    } else {
      bad = 1;
    }
  }
  if (bad) {
    fputs("usage: app_floor SINK APP [--clients] [--sinks]\n", stderr);
    return 2;
  }
  target.sink = argv[1];
  target.app = argv[2];
  struct floor_client client;
  if (floor_connect(&client, "volknob bench apps floor") < 0 ||
      floor_wait(&client, pa_context_get_sink_info_by_name(client.context, target.sink, on_sink_index,
                                                           &target.sink_index)) < 0) {
    fprintf(stderr, "app_floor: cannot connect: %s\n", floor_error(&client));
    return 1;
  }
  if (target.sink_index == PA_INVALID_INDEX) {
    fprintf(stderr, "app_floor: no sink %s\n", target.sink);
    return 1;
  }
  struct block block = {&client, &target, kUnknown};
  floor_serve(&client, accept_command, run, &block);
  floor_disconnect(&client);
  return 0;
}
