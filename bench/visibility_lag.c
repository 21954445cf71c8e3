/* When does a write that one connection of a process made, and that the
 * server acknowledged, show on another connection of the same process?
 *
 * Connection A (this thread, its own loop) writes the default sink: a volume
 * by index with every channel, a volume by name, or mute by name, each to a
 * random new value, and waits for the acknowledgement. Connection B runs on
 * its own loop thread, subscribed to sink and server events, so its socket
 * is read as data comes. Each trial then checks one of:
 * - B reads the sink at the acknowledgement, and again every 0.2 ms until
 *   it shows the new value;
 * - B reads the sink from within the first event for that sink after the
 *   write was sent;
 * - A reads the sink right after its own acknowledgement.
 * Every trial also times B's first event for the sink from A's
 * acknowledgement. Usage: visibility_lag [trials per case]. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floor_client.h"
#include "lag_trial.h"

static const char *const kSink = "@DEFAULT_SINK@";
static const double kRetryMs = 0.2;
static const long long kGiveUpNs = 2000000000LL;

enum write_kind { VOLUME_BY_INDEX, VOLUME_BY_NAME, MUTE_BY_NAME, WRITE_KINDS };
enum check { READ_B_AT_ACK, READ_B_ON_EVENT, READ_A_AT_ACK, CHECKS };

static const char *const kWriteNames[WRITE_KINDS] = {"volume by index", "volume by name", "mute by name"};
static const char *const kCheckNames[CHECKS] = {"B reads at the ack", "B reads on its event", "A reads at its ack"};

struct sink_read {
  int done;
  int found;
  uint32_t index;
  pa_cvolume volume;
  int muted;
  long long answered_at;
};

/* Connection B. Its callbacks run on its loop thread with the loop's lock held. */
struct observer {
  pa_threaded_mainloop *loop;
  pa_context *context;
  uint32_t sink_index;
  int armed;          /* a write is out: stamp the next event for the sink */
  int read_on_event;  /* and send a read from within it */
  long long event_at; /* 0 until that event came */
  int events;         /* events for the sink since armed */
  struct sink_read event_read;
};

static void on_sink_read(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  (void)context;
  (void)eol;
  struct sink_read *read = userdata;
  if (info != NULL) {
    read->found = 1;
    read->index = info->index;
    read->volume = info->volume;
    read->muted = info->mute;
    read->answered_at = floor_now_ns();
    return;
  }
  read->done = 1;
}

/* B's loop thread. */
static void on_observer_sink_read(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  struct observer *observer = userdata;
  on_sink_read(context, info, eol, &observer->event_read);
  if (info == NULL) pa_threaded_mainloop_signal(observer->loop, 0);
}

/* B's loop thread. */
static void on_observer_read(pa_context *context, const pa_sink_info *info, int eol, void *userdata) {
  void **pair = userdata;
  on_sink_read(context, info, eol, pair[1]);
  if (info == NULL) pa_threaded_mainloop_signal(((struct observer *)pair[0])->loop, 0);
}

/* B's loop thread. */
static void on_event(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
  struct observer *observer = userdata;
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
  if (index != observer->sink_index || !observer->armed) return;
  observer->events++;
  if (observer->event_at != 0) return;
  observer->event_at = floor_now_ns();
  if (observer->read_on_event) {
    pa_operation_unref(pa_context_get_sink_info_by_name(context, kSink, on_observer_sink_read, observer));
  }
  pa_threaded_mainloop_signal(observer->loop, 0);
}

/* B's loop thread. */
static void on_observer_state(pa_context *context, void *userdata) {
  (void)context;
  pa_threaded_mainloop_signal(((struct observer *)userdata)->loop, 0);
}

/* B's loop thread. */
static void on_subscribed(pa_context *context, int success, void *userdata) {
  (void)context;
  (void)success;
  pa_threaded_mainloop_signal(((struct observer *)userdata)->loop, 0);
}

static int observer_start(struct observer *observer) {
  memset(observer, 0, sizeof(*observer));
  observer->loop = pa_threaded_mainloop_new();
  observer->context = pa_context_new(pa_threaded_mainloop_get_api(observer->loop), "visibility lag B");
  pa_context_set_state_callback(observer->context, on_observer_state, observer);
  pa_context_set_subscribe_callback(observer->context, on_event, observer);
  pa_threaded_mainloop_lock(observer->loop);
  if (pa_threaded_mainloop_start(observer->loop) < 0 ||
      pa_context_connect(observer->context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) {
    pa_threaded_mainloop_unlock(observer->loop);
    return -1;
  }
  while (pa_context_get_state(observer->context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(observer->context))) {
      pa_threaded_mainloop_unlock(observer->loop);
      return -1;
    }
    pa_threaded_mainloop_wait(observer->loop);
  }
  const pa_subscription_mask_t mask = PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER;
  pa_operation *operation = pa_context_subscribe(observer->context, mask, on_subscribed, observer);
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(observer->loop);
  pa_operation_unref(operation);
  pa_threaded_mainloop_unlock(observer->loop);
  return 0;
}

static void observer_stop(struct observer *observer) {
  pa_threaded_mainloop_lock(observer->loop);
  pa_context_disconnect(observer->context);
  pa_context_unref(observer->context);
  pa_threaded_mainloop_unlock(observer->loop);
  pa_threaded_mainloop_stop(observer->loop);
  pa_threaded_mainloop_free(observer->loop);
}

/* Called with B's lock held. */
static void observer_read_locked(struct observer *observer, struct sink_read *read) {
  memset(read, 0, sizeof(*read));
  void *pair[2] = {observer, read};
  pa_operation *operation = pa_context_get_sink_info_by_name(observer->context, kSink, on_observer_read, pair);
  while (!read->done) pa_threaded_mainloop_wait(observer->loop);
  pa_operation_unref(operation);
}

static void observer_read(struct observer *observer, struct sink_read *read) {
  pa_threaded_mainloop_lock(observer->loop);
  observer_read_locked(observer, read);
  pa_threaded_mainloop_unlock(observer->loop);
}

static void client_read(struct floor_client *client, struct sink_read *read) {
  memset(read, 0, sizeof(*read));
  (void)floor_wait(client, pa_context_get_sink_info_by_name(client->context, kSink, on_sink_read, read));
}

struct ack {
  int success;
  long long at;
};

static void on_ack(pa_context *context, int success, void *userdata) {
  (void)context;
  struct ack *ack = userdata;
  ack->success = success;
  ack->at = floor_now_ns();
}

static enum seen classify(enum write_kind kind, const struct sink_read *read, const struct levels *from,
                          const struct levels *to) {
  return lag_classify(kind == MUTE_BY_NAME, &read->volume, read->muted, from, to);
}

static struct ack write_sink(struct floor_client *client, enum write_kind kind, const struct sink_read *sink,
                             const struct levels *to) {
  struct ack ack = {0, 0};
  pa_cvolume volume;
  pa_cvolume_set(&volume, sink->volume.channels, to->volume);
  pa_operation *operation = NULL;
  switch (kind) {
    case VOLUME_BY_INDEX:
      operation = pa_context_set_sink_volume_by_index(client->context, sink->index, &volume, on_ack, &ack);
      break;
    case VOLUME_BY_NAME:
      operation = pa_context_set_sink_volume_by_name(client->context, kSink, &volume, on_ack, &ack);
      break;
    default:
      operation = pa_context_set_sink_mute_by_name(client->context, kSink, to->muted, on_ack, &ack);
      break;
  }
  (void)floor_wait(client, operation);
  return ack;
}

/* How many of the samples exceed each of a few durations. */
static void print_tail(const char *name, const struct samples *samples) {
  static const double kAfterMs[] = {0.5, 1.0, 2.0, 5.0};
  printf("    %-40s", name);
  for (size_t i = 0; i < sizeof(kAfterMs) / sizeof(kAfterMs[0]); i++) {
    int later = 0;
    for (int j = 0; j < samples->count; j++) later += samples->values[j] > (long long)(kAfterMs[i] * 1e6);
    printf("  >%.1f ms: %d", kAfterMs[i], later);
  }
  printf("\n");
}

struct result {
  int trials;
  int first_old;               /* the first read showed the old value */
  int first_other;             /* neither the old nor the new one */
  int never_new;               /* no read showed the new value before giving up */
  int no_event;                /* B saw no event for the sink */
  int event_first;             /* B's event came before A's acknowledgement */
  int extra_events;            /* trials with more than one event for the sink */
  int old_after_event;         /* B at the ack: an old answer that came after B's event */
  struct samples to_new;       /* ack -> the first answer with the new value (B at the ack) */
  struct samples to_new_stale; /* the same, for trials whose first read was stale */
  struct samples event_lag;    /* ack -> B's event, when it came after */
  struct samples event_early;  /* B's event -> ack, when it came before */
};

static struct result results[WRITE_KINDS][CHECKS];

static void result_init(struct result *result, int trials) {
  memset(result, 0, sizeof(*result));
  struct samples *all[] = {&result->to_new, &result->to_new_stale, &result->event_lag, &result->event_early};
  for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); i++) samples_init(all[i], trials);
}

/* Waits, with B's lock held, until its event for the sink came or the time is up. */
static void await_event_locked(struct observer *observer, long long give_up_at) {
  while (observer->event_at == 0 && floor_now_ns() < give_up_at) {
    pa_threaded_mainloop_unlock(observer->loop);
    floor_sleep_ms(kRetryMs);
    pa_threaded_mainloop_lock(observer->loop);
  }
}

static int run_trial(struct floor_client *client, struct observer *observer, enum write_kind kind, enum check check) {
  struct result *result = &results[kind][check];
  struct sink_read before;
  observer_read(observer, &before);
  if (!before.found) return -1;
  observer->sink_index = before.index;
  struct levels from, to;
  lag_plan(kind == MUTE_BY_NAME, &before.volume, before.muted, &from, &to);

  pa_threaded_mainloop_lock(observer->loop);
  observer->armed = 1;
  observer->read_on_event = check == READ_B_ON_EVENT;
  observer->event_at = 0;
  observer->events = 0;
  memset(&observer->event_read, 0, sizeof(observer->event_read));
  pa_threaded_mainloop_unlock(observer->loop);

  const struct ack ack = write_sink(client, kind, &before, &to);
  if (!ack.success) return -1;
  result->trials++;

  enum seen first = SEEN_NEW;
  if (check == READ_A_AT_ACK) {
    struct sink_read read;
    client_read(client, &read);
    first = classify(kind, &read, &from, &to);
  } else if (check == READ_B_AT_ACK) {
    struct sink_read read;
    for (int attempt = 0;; attempt++) {
      observer_read(observer, &read);
      const enum seen seen = classify(kind, &read, &from, &to);
      if (attempt == 0) first = seen;
      if (seen == SEEN_OLD) {
        pa_threaded_mainloop_lock(observer->loop);
        if (observer->event_at != 0 && observer->event_at < read.answered_at) result->old_after_event++;
        pa_threaded_mainloop_unlock(observer->loop);
      }
      if (seen == SEEN_NEW) {
        samples_add(&result->to_new, read.answered_at - ack.at);
        if (first != SEEN_NEW) samples_add(&result->to_new_stale, read.answered_at - ack.at);
        break;
      }
      if (read.answered_at - ack.at > kGiveUpNs) {
        result->never_new++;
        break;
      }
      floor_sleep_ms(kRetryMs);
    }
  }

  pa_threaded_mainloop_lock(observer->loop);
  await_event_locked(observer, ack.at + kGiveUpNs);
  if (check == READ_B_ON_EVENT) {
    while (observer->event_at != 0 && !observer->event_read.done) pa_threaded_mainloop_wait(observer->loop);
    first = observer->event_at != 0 ? classify(kind, &observer->event_read, &from, &to) : SEEN_OTHER;
  }
  const long long event_at = observer->event_at;
  pa_threaded_mainloop_unlock(observer->loop);

  if (first == SEEN_OLD) result->first_old++;
  if (first == SEEN_OTHER) result->first_other++;
  if (event_at == 0) {
    result->no_event++;
  } else if (event_at < ack.at) {
    result->event_first++;
    samples_add(&result->event_early, ack.at - event_at);
  } else {
    samples_add(&result->event_lag, event_at - ack.at);
  }

  /* A quiet moment before the next trial, so its events are its own. */
  floor_sleep_ms(2.0 + (rand() % 30) / 10.0);
  pa_threaded_mainloop_lock(observer->loop);
  if (observer->events > 1) result->extra_events++;
  observer->armed = 0;
  pa_threaded_mainloop_unlock(observer->loop);
  return 0;
}

static void print_result(enum write_kind kind, enum check check) {
  struct result *r = &results[kind][check];
  printf("%s, %s: %d trials\n", kWriteNames[kind], kCheckNames[check], r->trials);
  printf("    first read old %d (%.1f %%), neither old nor new %d", r->first_old, 100.0 * r->first_old / r->trials,
         r->first_other);
  if (check == READ_B_AT_ACK) {
    printf(", never new within 2 s %d, old answers after B's event %d", r->never_new, r->old_after_event);
  }
  printf("\n    event for the sink: none %d, before the ack %d, more than one %d\n", r->no_event, r->event_first,
         r->extra_events);
  if (check == READ_B_AT_ACK) {
    samples_print("ack -> first answer showing new", &r->to_new);
    samples_print("  of those whose first read was old", &r->to_new_stale);
    print_tail("  trials with no new answer yet at", &r->to_new);
  }
  samples_print("ack -> B's event", &r->event_lag);
  if (r->event_first > 0) samples_print("B's event -> ack (event came first)", &r->event_early);
}

int main(int argc, char **argv) {
  const int trials = argc > 1 ? atoi(argv[1]) : 500;
  srand(12345);
  struct floor_client client;
  if (floor_connect(&client, "visibility lag A") < 0) {
    fprintf(stderr, "visibility_lag: no server: %s\n", floor_error(&client));
    return 1;
  }
  struct observer observer;
  if (observer_start(&observer) < 0) {
    fprintf(stderr, "visibility_lag: B did not connect\n");
    return 1;
  }
  char server[128];
  lag_describe_server(&client, server, sizeof(server));
  for (int kind = 0; kind < WRITE_KINDS; kind++) {
    for (int check = 0; check < CHECKS; check++) result_init(&results[kind][check], trials);
  }
  /* The cases take turns, so that a drift of the machine spreads over all. */
  for (int i = 0; i < trials; i++) {
    for (int kind = 0; kind < WRITE_KINDS; kind++) {
      for (int check = 0; check < CHECKS; check++) {
        if (run_trial(&client, &observer, kind, check) < 0) {
          fprintf(stderr, "visibility_lag: a trial failed: %s\n", floor_error(&client));
          return 1;
        }
      }
    }
  }
  printf("server: %s; %d trials per case; B's reads retried every %.1f ms\n", server, trials, kRetryMs);
  for (int kind = 0; kind < WRITE_KINDS; kind++) {
    for (int check = 0; check < CHECKS; check++) print_result(kind, check);
  }
  observer_stop(&observer);
  floor_disconnect(&client);
  return 0;
}
