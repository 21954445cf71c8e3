// A pulse-protocol application for the tests and benchmarks: playback
// streams of silence (one unless COUNT says), started paused or not, that
// another process can pause and resume.
//   app-stream NAME SINK corked|playing [COUNT [LEFT RIGHT]]
// LEFT and RIGHT are the channels' volumes at the start in whole percents,
// 100 unless given; the streams start unmuted. So a server that restores an
// application's last volume (PipeWire) leaves them as asked. Once a stream is on the server it prints its sink input's
// index. Each line "cork" or "uncork" on stdin pauses or resumes them, and "ok" follows once the server did so for
// each. It ends when stdin closes, or its connection does.
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pa_mainloop* loop;
enum { kMostStreams = 1000 };
static pa_stream* streams[kMostStreams];
static int count = 1;
static pa_cvolume volume;
static char line[64];
static size_t used;

static void OnWritable(pa_stream* s, size_t bytes, void* userdata) {
  (void)userdata;
  void* data = NULL;
  if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == NULL) return;
  memset(data, 0, bytes);
  pa_stream_write(s, data, bytes, NULL, 0, PA_SEEK_RELATIVE);
}

static void OnCorked(pa_stream* s, int success, void* userdata) {
  (void)s;
  (void)userdata;
  printf(success ? "ok\n" : "refused\n");
  fflush(stdout);
}

static void OnStreamState(pa_stream* s, void* userdata) {
  (void)userdata;
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      printf("%u\n", pa_stream_get_index(s));
      fflush(stdout);
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      pa_mainloop_quit(loop, 1);
      break;
    default:
      break;
  }
}

static void OnInput(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags, void* userdata) {
  (void)event;
  (void)flags;
  (void)userdata;
  const ssize_t got = read(fd, line + used, sizeof line - 1 - used);
  if (got <= 0) {
    api->quit(api, 0);
    return;
  }
  used += (size_t)got;
  line[used] = '\0';
  char* end;
  while ((end = strchr(line, '\n')) != NULL) {
    *end = '\0';
    const int cork = strcmp(line, "cork") == 0;
    for (int i = 0; i < count && (cork || strcmp(line, "uncork") == 0); ++i) {
      pa_operation_unref(pa_stream_cork(streams[i], cork, OnCorked, NULL));
    }
    used -= (size_t)(end + 1 - line);
    memmove(line, end + 1, used + 1);
  }
  if (used == sizeof line - 1) used = 0;
}

static void OnContextState(pa_context* context, void* userdata) {
  const char** args = userdata;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const pa_sample_spec format = {PA_SAMPLE_S16LE, 44100, 2};
      const pa_stream_flags_t flags =
          PA_STREAM_START_UNMUTED | (strcmp(args[3], "corked") == 0 ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS);
      for (int i = 0; i < count; ++i) {
        streams[i] = pa_stream_new(context, "silence", &format, NULL);
        pa_stream_set_state_callback(streams[i], OnStreamState, NULL);
        pa_stream_set_write_callback(streams[i], OnWritable, NULL);
        if (pa_stream_connect_playback(streams[i], args[2], NULL, flags, &volume, NULL) < 0) pa_mainloop_quit(loop, 1);
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      pa_mainloop_quit(loop, 1);
      break;
    default:
      break;
  }
}

int main(int argc, const char** argv) {
  if (argc >= 5) count = atoi(argv[4]);
  pa_cvolume_set(&volume, 2, PA_VOLUME_NORM);
  if (argc == 7) {
    volume.values[0] = (pa_volume_t)(atoi(argv[5]) * (double)PA_VOLUME_NORM / 100 + 0.5);
    volume.values[1] = (pa_volume_t)(atoi(argv[6]) * (double)PA_VOLUME_NORM / 100 + 0.5);
  }
  if (argc < 4 || argc == 6 || argc > 7 || count < 1 || count > kMostStreams) {
    fprintf(stderr, "usage: app-stream NAME SINK corked|playing [COUNT [LEFT RIGHT]]\n");
    return 2;
  }
  loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, argv[1]);
  pa_context* context = pa_context_new_with_proplist(api, argv[1], properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(context, OnContextState, argv);
  api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP, OnInput, NULL);
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  int result = 1;
  pa_mainloop_run(loop, &result);
  for (int i = 0; i < count; ++i) {
    if (streams[i] != NULL) pa_stream_unref(streams[i]);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}
