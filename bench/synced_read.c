/* Can a connection make the server's view of the devices for it catch up
 * with another connection's acknowledged write, and what does that cost?
 *
 * Connection A writes the default sink (a volume by name with every channel,
 * or mute by name) to a random new value and waits for the acknowledgement.
 * Connection B, on the same thread and run only while it waits for its own
 * replies (as the module's JavaScript-thread connection is), then reads the
 * sink in one of these ways:
 * - a plain read;
 * - first a request that pipewire-pulse acknowledges only once it has synced
 *   B's copy of the devices (a suspend request of the default sink with
 *   suspend off, which does nothing else there), waits for that
 *   acknowledgement, then reads;
 * - that request and the read sent together, then waits for both;
 * - first a request that pipewire-pulse acknowledges at once, then reads:
 *   the client name set to the same name, the same application name merged
 *   into the client's properties, or a subscription with the same mask.
 * Each way also runs without a write before it, to show its cost alone.
 * Usage: synced_read [trials per case]; bench/visibility-lag.js runs it. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floor_client.h"
#include "lag_trial.h"

static const char *const kSink = "@DEFAULT_SINK@";
static const char *const kNameB = "synced read B";

enum write_kind { VOLUME_BY_NAME, MUTE_BY_NAME, WRITE_KINDS };
enum read_way {
  PLAIN,
  SUSPEND_OFF_THEN_READ,
  SUSPEND_OFF_WITH_READ,
  SAME_NAME_THEN_READ,
  SAME_PROPERTY_THEN_READ,
  SAME_SUBSCRIPTION_THEN_READ,
  READ_WAYS
};

static const char *const kWriteNames[WRITE_KINDS] = {"volume by name", "mute by name"};
static const char *const kWayNames[READ_WAYS] = {
    "plain read",
    "suspend off, ack, read",
    "suspend off and read together",
    "same client name, ack, read",
    "same property merged, ack, read",
    "same subscription, ack, read",
};

struct sink_read {
  int found;
  int done;
  pa_cvolume volume;
  int muted;
  long long answered_at;
};

static void on_sink(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  struct sink_read *read = userdata;
  if (info == NULL) {
    read->done = 1;
    return;
  }
  read->found = 1;
  read->volume = info->volume;
  read->muted = info->mute;
  read->answered_at = floor_now_ns();
}

struct ack {
  int done;
  int success;
  long long at;
};

static void on_ack(pa_context *context, int success, void *userdata) {
  (void)context;
  struct ack *ack = userdata;
  ack->done = 1;
  ack->success = success;
  ack->at = floor_now_ns();
}

static pa_operation *send_read(struct floor_client *client, struct sink_read *read) {
  memset(read, 0, sizeof(*read));
  return pa_context_get_sink_info_by_name(client->context, kSink, on_sink, read);
}

static int read_sink(struct floor_client *client, struct sink_read *read) {
  if (floor_wait(client, send_read(client, read)) < 0 || !read->found) return -1;
  return 0;
}

/* The request sent before the read, or NULL for a plain read. */
static pa_operation *send_first(struct floor_client *client, enum read_way way, struct ack *ack) {
  memset(ack, 0, sizeof(*ack));
  switch (way) {
    case SUSPEND_OFF_THEN_READ:
    case SUSPEND_OFF_WITH_READ:
      return pa_context_suspend_sink_by_name(client->context, kSink, 0, on_ack, ack);
    case SAME_NAME_THEN_READ:
      return pa_context_set_name(client->context, kNameB, on_ack, ack);
    case SAME_PROPERTY_THEN_READ: {
      pa_proplist *properties = pa_proplist_new();
      pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kNameB);
      pa_operation *operation = pa_context_proplist_update(client->context, PA_UPDATE_MERGE, properties, on_ack, ack);
      pa_proplist_free(properties);
      return operation;
    }
    case SAME_SUBSCRIPTION_THEN_READ:
      return pa_context_subscribe(client->context, PA_SUBSCRIPTION_MASK_NULL, on_ack, ack);
    default:
      return NULL;
  }
}

/* B's read in the given way: when the read was answered, and whether it came before the first request's ack. */
static int read_in_way(struct floor_client *client, enum read_way way, struct sink_read *read, int *read_first) {
  struct ack ack;
  pa_operation *first = send_first(client, way, &ack);
  *read_first = 0;
  if (first == NULL) return read_sink(client, read);
  if (way == SUSPEND_OFF_WITH_READ) {
    pa_operation *both[2] = {first, send_read(client, read)};
    if (floor_wait_all(client, both, 2) < 0 || !ack.success || !read->found) return -1;
    *read_first = read->answered_at < ack.at;
    return 0;
  }
  if (floor_wait(client, first) < 0 || !ack.success) return -1;
  return read_sink(client, read);
}

static enum seen classify(enum write_kind kind, const struct sink_read *read, const struct levels *from,
                          const struct levels *to) {
  return lag_classify(kind == MUTE_BY_NAME, &read->volume, read->muted, from, to);
}

static int write_sink(struct floor_client *client, enum write_kind kind, const struct sink_read *sink,
                      const struct levels *to, long long *acknowledged_at) {
  struct ack ack;
  memset(&ack, 0, sizeof(ack));
  pa_operation *operation;
  if (kind == MUTE_BY_NAME) {
    operation = pa_context_set_sink_mute_by_name(client->context, kSink, to->muted, on_ack, &ack);
  } else {
    pa_cvolume volume;
    pa_cvolume_set(&volume, sink->volume.channels, to->volume);
    operation = pa_context_set_sink_volume_by_name(client->context, kSink, &volume, on_ack, &ack);
  }
  if (floor_wait(client, operation) < 0 || !ack.success) return -1;
  *acknowledged_at = ack.at;
  return 0;
}

struct result {
  int trials;
  int old;                      /* the read showed the value from before the write */
  int other;                    /* neither the old nor the new one */
  int read_first;               /* sent together: the read was answered before the first request */
  struct samples ack_to_answer; /* A's acknowledgement -> B's read answered */
  struct samples cost;          /* B's first request sent -> its read answered */
};

static struct result after_write[WRITE_KINDS][READ_WAYS];
static struct result alone[READ_WAYS];

static void result_init(struct result *result, int trials) {
  memset(result, 0, sizeof(*result));
  samples_init(&result->ack_to_answer, trials);
  samples_init(&result->cost, trials);
}

/* A quiet moment, long past PipeWire's lag, so that every trial starts with both copies settled. */
static void settle(void) { floor_sleep_ms(10.0 + (rand() % 50) / 10.0); }

static int run_trial(struct floor_client *writer, struct floor_client *reader, enum write_kind kind,
                     enum read_way way) {
  struct result *result = &after_write[kind][way];
  struct sink_read before;
  if (read_sink(writer, &before) < 0) return -1;
  struct levels from, to;
  lag_plan(kind == MUTE_BY_NAME, &before.volume, before.muted, &from, &to);
  long long acknowledged_at = 0;
  if (write_sink(writer, kind, &before, &to, &acknowledged_at) < 0) return -1;

  struct sink_read read;
  int read_first = 0;
  const long long started = floor_now_ns();
  if (read_in_way(reader, way, &read, &read_first) < 0) return -1;
  result->trials++;
  const enum seen seen = classify(kind, &read, &from, &to);
  if (seen == SEEN_OLD) result->old++;
  if (seen == SEEN_OTHER) result->other++;
  result->read_first += read_first;
  samples_add(&result->ack_to_answer, read.answered_at - acknowledged_at);
  samples_add(&result->cost, read.answered_at - started);
  settle();
  return 0;
}

static int run_alone(struct floor_client *reader, enum read_way way) {
  struct result *result = &alone[way];
  struct sink_read read;
  int read_first = 0;
  const long long started = floor_now_ns();
  if (read_in_way(reader, way, &read, &read_first) < 0) return -1;
  result->trials++;
  result->read_first += read_first;
  samples_add(&result->cost, read.answered_at - started);
  settle();
  return 0;
}

static void print_after_write(enum write_kind kind, enum read_way way) {
  struct result *r = &after_write[kind][way];
  printf("%s, then %s: %d trials\n", kWriteNames[kind], kWayNames[way], r->trials);
  printf("    old %d (%.1f %%), neither old nor new %d", r->old, 100.0 * r->old / r->trials, r->other);
  if (way == SUSPEND_OFF_WITH_READ) printf(", read answered before the suspend's ack %d", r->read_first);
  printf("\n");
  samples_print("A's ack -> B's read answered", &r->ack_to_answer);
  samples_print("B's first request -> read answered", &r->cost);
}

static void print_alone(enum read_way way) {
  struct result *r = &alone[way];
  printf("no write, %s: %d trials", kWayNames[way], r->trials);
  if (way == SUSPEND_OFF_WITH_READ) printf(", read answered before the suspend's ack %d", r->read_first);
  printf("\n");
  samples_print("B's first request -> read answered", &r->cost);
}

int main(int argc, char **argv) {
  const int trials = argc > 1 ? atoi(argv[1]) : 500;
  srand(54321);
  struct floor_client writer, reader;
  if (floor_connect(&writer, "synced read A") < 0) {
    fprintf(stderr, "synced_read: no server: %s\n", floor_error(&writer));
    return 1;
  }
  if (floor_connect(&reader, kNameB) < 0) {
    fprintf(stderr, "synced_read: B did not connect: %s\n", floor_error(&reader));
    return 1;
  }
  char server[128];
  lag_describe_server(&writer, server, sizeof(server));
  for (int way = 0; way < READ_WAYS; way++) {
    result_init(&alone[way], trials);
    for (int kind = 0; kind < WRITE_KINDS; kind++) result_init(&after_write[kind][way], trials);
  }
  /* The cases take turns, so that a drift of the machine spreads over all. */
  for (int i = 0; i < trials; i++) {
    for (int way = 0; way < READ_WAYS; way++) {
      if (run_alone(&reader, way) < 0) {
        fprintf(stderr, "synced_read: a read failed: %s\n", floor_error(&reader));
        return 1;
      }
      for (int kind = 0; kind < WRITE_KINDS; kind++) {
        if (run_trial(&writer, &reader, kind, way) < 0) {
          fprintf(stderr, "synced_read: a trial failed: %s / %s\n", floor_error(&writer), floor_error(&reader));
          return 1;
        }
      }
    }
  }
  printf("server: %s; %d trials per case\n", server, trials);
  for (int way = 0; way < READ_WAYS; way++) {
    for (int kind = 0; kind < WRITE_KINDS; kind++) print_after_write(kind, way);
  }
  for (int way = 0; way < READ_WAYS; way++) print_alone(way);
  floor_disconnect(&reader);
  floor_disconnect(&writer);
  return 0;
}
