/* The applications of the apps benchmark: one libpulse client that plays
 * silence on many streams at once, each a sink input with the
 * application.name it is given, as that many players would (a server takes
 * only 64 clients, too few for a client per application). Usage:
 * stream_player SINK NAME COUNT [NAME COUNT]...: COUNT streams of the
 * application NAME on the sink SINK, for each pair, started one after
 * another (PipeWire's pulse server, asked for a hundred at once after a few
 * others came and went, left some unanswered). Prints "ready" and the sink
 * input index of every stream, in order, once all play; ends when its stdin
 * closes, taking the streams with it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "floor_client.h"

static const pa_sample_spec kFormat = {PA_SAMPLE_S16LE, 44100, 2};
static const pa_usec_t kBufferUs = 500000;

/* Each request of the server is met at once, with silence. */
static void on_writable(pa_stream *stream, size_t bytes, void *userdata) {
  (void)userdata;
  void *data = NULL;
  if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == NULL) return;
  memset(data, 0, bytes);
  pa_stream_write(stream, data, bytes, NULL, 0, PA_SEEK_RELATIVE);
}

static void on_stdin(pa_mainloop_api *api, pa_io_event *event, int fd, pa_io_event_flags_t flags, void *userdata) {
  (void)event;
  (void)flags;
  (void)userdata;
  char buffer[256];
  if (read(fd, buffer, sizeof buffer) <= 0) api->quit(api, 0);
}

static pa_stream *start_stream(struct floor_client *client, const char *sink, const char *name) {
  pa_proplist *properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name);
  pa_stream *stream = pa_stream_new_with_proplist(client->context, "bench stream", &kFormat, NULL, properties);
  pa_proplist_free(properties);
  if (stream == NULL) return NULL;
  const uint32_t target = (uint32_t)pa_usec_to_bytes(kBufferUs, &kFormat);
  const pa_buffer_attr buffer = {(uint32_t)-1, target, (uint32_t)-1, target / 2, (uint32_t)-1};
  pa_stream_set_write_callback(stream, on_writable, NULL);
  if (pa_stream_connect_playback(stream, sink, &buffer, 0, NULL, NULL) < 0) {
    pa_stream_unref(stream);
    return NULL;
  }
  return stream;
}

/* 0 once the stream plays, -1 when it failed or the connection broke. */
static int wait_until_playing(struct floor_client *client, pa_stream *stream) {
  while (pa_stream_get_state(stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return -1;
    if (pa_mainloop_iterate(client->loop, 1, NULL) < 0) return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4 || argc % 2 != 0) {
    fputs("usage: stream_player SINK NAME COUNT [NAME COUNT]...\n", stderr);
    return 2;
  }
  int total = 0;
  for (int i = 3; i < argc; i += 2) {
    const int count = atoi(argv[i]);
    if (count < 1 || count > 1000) {
      fprintf(stderr, "stream_player: bad count %s\n", argv[i]);
      return 2;
    }
    total += count;
  }
  /* The client is named after its binary, as a client that gives no name
   * is, so that each stream's own application.name tells its application. */
  const char *binary = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
  struct floor_client client;
  if (floor_connect(&client, binary) < 0) {
    fprintf(stderr, "stream_player: cannot connect: %s\n", floor_error(&client));
    return 1;
  }
  pa_stream **streams = calloc((size_t)total, sizeof *streams);
  int started = 0;
  int playing = 0;
  for (int i = 2; streams != NULL && i < argc; i += 2) {
    for (int k = atoi(argv[i + 1]); k > 0 && started == playing; --k) {
      streams[started] = start_stream(&client, argv[1], argv[i]);
      if (streams[started] == NULL) break;
      ++started;
      if (wait_until_playing(&client, streams[started - 1]) == 0) ++playing;
    }
  }
  int result = 1;
  if (playing < total) {
    fprintf(stderr, "stream_player: cannot play on %s: %s\n", argv[1], floor_error(&client));
  } else {
    fputs("ready", stdout);
    for (int i = 0; i < total; ++i) printf(" %u", pa_stream_get_index(streams[i]));
    putchar('\n');
    fflush(stdout);
    pa_mainloop_api *api = pa_mainloop_get_api(client.loop);
    pa_io_event *input = api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP, on_stdin, NULL);
    pa_mainloop_run(client.loop, &result);
    api->io_free(input);
  }
  for (int i = 0; i < started; ++i) {
    pa_stream_disconnect(streams[i]);
    pa_stream_unref(streams[i]);
  }
  free(streams);
  floor_disconnect(&client);
  return result;
}
