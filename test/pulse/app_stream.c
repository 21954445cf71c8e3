// A pulse-protocol application for the tests: one playback stream of
// silence, started paused or not, that another process can pause and resume.
//   app-stream NAME SINK corked|playing
// Once the stream is on the server it prints its sink input's index. Each
// line "cork" or "uncork" on stdin pauses or resumes it, and "ok" follows
// once the server did. It ends when stdin closes, or its connection does.
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pa_mainloop* loop;
static pa_stream* stream;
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
    if (cork || strcmp(line, "uncork") == 0) pa_operation_unref(pa_stream_cork(stream, cork, OnCorked, NULL));
    used -= (size_t)(end + 1 - line);
    memmove(line, end + 1, used + 1);
  }
  if (used == sizeof line - 1) used = 0;
}

static void OnContextState(pa_context* context, void* userdata) {
  const char** args = userdata;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const pa_sample_spec spec = {PA_SAMPLE_S16LE, 44100, 2};
      pa_proplist* properties = pa_proplist_new();
      pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "silence");
      stream = pa_stream_new_with_proplist(context, "silence", &spec, NULL, properties);
      pa_proplist_free(properties);
      pa_stream_set_state_callback(stream, OnStreamState, NULL);
      pa_stream_set_write_callback(stream, OnWritable, NULL);
      const pa_stream_flags_t flags = strcmp(args[3], "corked") == 0 ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
      if (pa_stream_connect_playback(stream, args[2], NULL, flags, NULL, NULL) < 0) pa_mainloop_quit(loop, 1);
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
  if (argc != 4) {
    fprintf(stderr, "usage: app-stream NAME SINK corked|playing\n");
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
  if (stream != NULL) pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}
