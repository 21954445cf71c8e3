// A pulse-protocol application for the tests and benchmarks: playback
// streams of silence (one unless COUNT says), started paused or not, that
// another process can pause and resume, or that renames itself.
//   app-stream [OPTION...] NAME SINK corked|playing [COUNT [LEFT RIGHT]]
// LEFT and RIGHT are the channels' volumes at the start in whole percents,
// 100 unless given; the streams start unmuted. So a server that restores an
// application's last volume (PipeWire) leaves them as asked. The options
// make the client as some real ones are:
//   --no-name       its client carries no application.name
//   --no-binary     nor application.process.binary (libpulse adds both)
//   --media TEXT    the streams' media.name, "silence" unless given
//   --role ROLE     the streams' media.role (event: a system sound)
// Once a stream is on the server it prints its sink input's index. Each line
// "cork" or "uncork" on stdin pauses or resumes them, and "rename NAME" sets
// the client's application.name; "ok" follows once the server did so. It
// ends when stdin closes, or its connection does.
#include <getopt.h>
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
static char line[512];
static size_t used;
static int noName;
static int noBinary;
static const char* mediaName = "silence";
static const char* role;
static const char* sinkName;
static int startCorked;

static void OnWritable(pa_stream* s, size_t bytes, void* userdata) {
  (void)userdata;
  void* data = NULL;
  if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == NULL) return;
  memset(data, 0, bytes);
  pa_stream_write(s, data, bytes, NULL, 0, PA_SEEK_RELATIVE);
}

static void Reply(int success) {
  printf(success ? "ok\n" : "refused\n");
  fflush(stdout);
}

static void OnCorked(pa_stream* s, int success, void* userdata) {
  (void)s;
  (void)userdata;
  Reply(success);
}

static void OnRenamed(pa_context* context, int success, void* userdata) {
  (void)context;
  (void)userdata;
  Reply(success);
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

static void Rename(pa_context* context, const char* name) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name);
  pa_operation_unref(pa_context_proplist_update(context, PA_UPDATE_REPLACE, properties, OnRenamed, NULL));
  pa_proplist_free(properties);
}

static void OnInput(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags, void* userdata) {
  (void)event;
  (void)flags;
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
    if (strncmp(line, "rename ", 7) == 0) Rename(userdata, line + 7);
    const int cork = strcmp(line, "cork") == 0;
    for (int i = 0; i < count && (cork || strcmp(line, "uncork") == 0); ++i) {
      pa_operation_unref(pa_stream_cork(streams[i], cork, OnCorked, NULL));
    }
    used -= (size_t)(end + 1 - line);
    memmove(line, end + 1, used + 1);
  }
  if (used == sizeof line - 1) used = 0;
}

static void StartStreams(pa_context* context) {
  const pa_sample_spec format = {PA_SAMPLE_S16LE, 44100, 2};
  const pa_stream_flags_t flags = PA_STREAM_START_UNMUTED | (startCorked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, mediaName);
  if (role != NULL) pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, role);
  for (int i = 0; i < count; ++i) {
    streams[i] = pa_stream_new_with_proplist(context, NULL, &format, NULL, properties);
    pa_stream_set_state_callback(streams[i], OnStreamState, NULL);
    pa_stream_set_write_callback(streams[i], OnWritable, NULL);
    if (pa_stream_connect_playback(streams[i], sinkName, NULL, flags, &volume, NULL) < 0) pa_mainloop_quit(loop, 1);
  }
  pa_proplist_free(properties);
}

// PipeWire's pulse server refuses to remove a client's properties: there
// they stay empty, as the client connected with them.
static void OnPropertiesRemoved(pa_context* context, int success, void* userdata) {
  (void)success;
  (void)userdata;
  StartStreams(context);
}

static void OnContextState(pa_context* context, void* userdata) {
  (void)userdata;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      // libpulse names every client and its binary: a client without them
      // connects with them empty, then takes them off on the server.
      static const char* keys[3] = {NULL, NULL, NULL};
      int removed = 0;
      if (noName) keys[removed++] = PA_PROP_APPLICATION_NAME;
      if (noBinary) keys[removed++] = PA_PROP_APPLICATION_PROCESS_BINARY;
      if (removed == 0) {
        StartStreams(context);
      } else {
        pa_operation_unref(pa_context_proplist_remove(context, keys, OnPropertiesRemoved, NULL));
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

int main(int argc, char** argv) {
  static const struct option options[] = {{"no-name", no_argument, &noName, 1},
                                          {"no-binary", no_argument, &noBinary, 1},
                                          {"media", required_argument, NULL, 'm'},
                                          {"role", required_argument, NULL, 'r'},
                                          {NULL, 0, NULL, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "+", options, NULL)) != -1) {
    if (option == 'm') mediaName = optarg;
    if (option == 'r') role = optarg;
    if (option == '?') return 2;
  }
  const int given = argc - optind;
  char** args = argv + optind;
  if (given >= 4) count = atoi(args[3]);
  pa_cvolume_set(&volume, 2, PA_VOLUME_NORM);
  if (given == 6) {
    volume.values[0] = (pa_volume_t)(atoi(args[4]) * (double)PA_VOLUME_NORM / 100 + 0.5);
    volume.values[1] = (pa_volume_t)(atoi(args[5]) * (double)PA_VOLUME_NORM / 100 + 0.5);
  }
  if (given < 3 || given == 5 || given > 6 || count < 1 || count > kMostStreams) {
    fprintf(stderr, "usage: app-stream [OPTION...] NAME SINK corked|playing [COUNT [LEFT RIGHT]]\n");
    return 2;
  }
  sinkName = args[1];
  startCorked = strcmp(args[2], "corked") == 0;
  loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_proplist* properties = pa_proplist_new();
  const char* name = noName ? "" : args[0];
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name);
  if (noBinary) pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_BINARY, "");
  pa_context* context = pa_context_new_with_proplist(api, name, properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(context, OnContextState, NULL);
  api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP, OnInput, context);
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
