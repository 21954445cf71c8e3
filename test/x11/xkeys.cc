// xkeys: drives the volume keys of an X server (DISPLAY) for the tests and
// the benchmarks.
//
//   xkeys press <up|down|mute>... [--gap MS]
//       Injects a press and release of each key through XTest and prints,
//       per key, the CLOCK_MONOTONIC nanoseconds at which it was sent.
//   xkeys serve
//       Reads key lines from stdin and answers each with the nanoseconds at
//       which it was sent: "up" presses and releases, "+up" only presses,
//       "-up" only releases. A line it cannot inject answers "error ...".
//   xkeys hold <up|down|mute>
//       Grabs the key on the root windows as another program would, prints
//       "ready" (or "busy" when someone else holds it, exit 2) and keeps it
//       until stdin closes or a signal ends the process.
//   xkeys floor <count> [--gap MS]
//       Grabs the up key on one connection, injects presses from another and
//       prints the median and p99 of the time from sending a press to its
//       KeyPress arriving, in ms: the least latency any listener can have.
//   xkeys change-then-press [--observed]
//       Holds a sound-server connection (libpulse) beside the XTest one and
//       reads lines of steps separated by ";". Each line answers "ok" with one
//       word per step, or "error <why>". A change counts as made at the
//       server's acknowledgement; with --observed, once a second connection
//       reads it (PipeWire acknowledges before other clients see a change),
//       and its word is the nanoseconds from the one to the other. Steps:
//         volume SINK PERCENT  sets every channel of SINK (a name or
//                              @DEFAULT_SINK@) as pactl does; word "-"
//         mute SINK 0|1        sets its mute; word "-"
//         default SINK         makes SINK the default sink; word "-"
//         press KEY MICROS     waits MICROS µs from the line's last change
//                              (from now without one), spinning through the
//                              last millisecond, then presses and releases
//                              KEY; word: the nanoseconds from that change to
//                              the press being sent
//         read SINK            word: NAME:VOLUME:MUTED, the raw volume of
//                              its loudest channel and 0 or 1
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sound_server.h"

namespace {

constexpr uint32_t kNumLockKeysym = 0xFF7F;

int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepMilliseconds(double ms) {
  if (ms <= 0) return;
  const auto nanoseconds = static_cast<int64_t>(ms * 1e6);
  timespec wait{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
  while (nanosleep(&wait, &wait) < 0 && errno == EINTR) {
  }
}

uint32_t KeysymOf(const std::string& name) {
  if (name == "up") return 0x1008FF13;    // XF86AudioRaiseVolume
  if (name == "down") return 0x1008FF11;  // XF86AudioLowerVolume
  if (name == "mute") return 0x1008FF12;  // XF86AudioMute
  return 0;
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "xkeys: %s\n", what);
  exit(1);
}

// One connection with the keyboard map it was opened with.
struct Display {
  xcb_connection_t* c = nullptr;
  std::vector<xcb_window_t> roots;
  xcb_keycode_t minKeycode = 0;
  int perKeycode = 0;
  std::vector<uint32_t> keysyms;
  uint16_t numLockMask = XCB_MOD_MASK_2;

  void Open() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) Fail("cannot connect to the X server (DISPLAY)");
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto it = xcb_setup_roots_iterator(setup); it.rem > 0; xcb_screen_next(&it)) roots.push_back(it.data->root);
    minKeycode = setup->min_keycode;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    if (map == nullptr) Fail("cannot read the keyboard map");
    perKeycode = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    free(map);
    xcb_get_modifier_mapping_reply_t* mods = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (mods == nullptr) Fail("cannot read the modifier map");
    const std::vector<xcb_keycode_t> numLock = Keycodes(kNumLockKeysym);
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
    for (int m = 0; m < 8 * mods->keycodes_per_modifier; ++m) {
      if (codes[m] != 0 && std::find(numLock.begin(), numLock.end(), codes[m]) != numLock.end()) {
        numLockMask = static_cast<uint16_t>(1u << (m / mods->keycodes_per_modifier));
        break;
      }
    }
    free(mods);
  }

  std::vector<xcb_keycode_t> Keycodes(uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    for (size_t i = 0; perKeycode > 0 && i < keysyms.size(); ++i) {
      const auto code = static_cast<xcb_keycode_t>(minKeycode + i / perKeycode);
      if (keysyms[i] == keysym && (out.empty() || out.back() != code)) out.push_back(code);
    }
    return out;
  }

  // The keycode XTest presses for a key name; 0 when the map lacks it.
  xcb_keycode_t KeycodeOf(const std::string& name) const {
    const uint32_t keysym = KeysymOf(name);
    const std::vector<xcb_keycode_t> codes = keysym != 0 ? Keycodes(keysym) : std::vector<xcb_keycode_t>{};
    return codes.empty() ? 0 : codes.front();
  }

  void Fake(uint8_t type, xcb_keycode_t keycode) {
    xcb_test_fake_input(c, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // Waits until the server has handled every request sent so far.
  bool Sync() {
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    free(reply);
    return reply != nullptr;
  }

  // Grabs every keycode of the key with the lock-key variants; false when
  // another client holds any of them.
  bool Grab(const std::string& name) {
    const uint32_t keysym = KeysymOf(name);
    const std::vector<xcb_keycode_t> codes = Keycodes(keysym);
    if (keysym == 0 || codes.empty()) Fail("unknown key, or the keymap lacks it");
    const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLockMask,
                                 static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLockMask)};
    std::vector<xcb_void_cookie_t> cookies;
    for (const xcb_window_t root : roots) {
      for (const xcb_keycode_t code : codes) {
        for (const uint16_t mods : variants) {
          cookies.push_back(xcb_grab_key_checked(c, 0, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
      }
    }
    bool granted = true;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        granted = false;
        free(error);
      }
    }
    return granted;
  }
};

// Sends one key line ("up", "+up", "-up"); returns the send time or -1.
int64_t Inject(Display& display, const std::string& line) {
  const bool pressOnly = !line.empty() && line[0] == '+';
  const bool releaseOnly = !line.empty() && line[0] == '-';
  const xcb_keycode_t keycode = display.KeycodeOf(pressOnly || releaseOnly ? line.substr(1) : line);
  if (keycode == 0) return -1;
  const int64_t sent = NowNanoseconds();
  if (!releaseOnly) display.Fake(XCB_KEY_PRESS, keycode);
  if (!pressOnly) display.Fake(XCB_KEY_RELEASE, keycode);
  xcb_flush(display.c);
  if (!display.Sync()) Fail("X server connection lost");
  return sent;
}

double GapOption(int& argc, char** argv) {
  double gap = 0;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--gap") == 0 && i + 1 < argc) {
      gap = atof(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  return gap;
}

int Press(int argc, char** argv) {
  const double gap = GapOption(argc, argv);
  if (argc == 0) Fail("press: name at least one key");
  Display display;
  display.Open();
  for (int i = 0; i < argc; ++i) {
    if (i > 0) SleepMilliseconds(gap);
    const int64_t sent = Inject(display, argv[i]);
    if (sent < 0) Fail("press: unknown key, or the keymap lacks it");
    printf("%lld\n", static_cast<long long>(sent));
    fflush(stdout);
  }
  xcb_disconnect(display.c);
  return 0;
}

int Serve() {
  Display display;
  display.Open();
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) >= 0) {
    std::string key(line, static_cast<size_t>(length));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (key.empty()) continue;
    const int64_t sent = Inject(display, key);
    if (sent < 0) {
      printf("error unknown key: %s\n", key.c_str());
    } else {
      printf("%lld\n", static_cast<long long>(sent));
    }
    fflush(stdout);
  }
  free(line);
  xcb_disconnect(display.c);
  return 0;
}

int Hold(int argc, char** argv) {
  if (argc != 1) Fail("hold: name one key");
  Display display;
  display.Open();
  if (!display.Grab(argv[0])) {
    printf("busy\n");
    fflush(stdout);
    return 2;
  }
  printf("ready\n");
  fflush(stdout);
  const int xfd = xcb_get_file_descriptor(display.c);
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll failed");
    }
    if (fds[0].revents != 0) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(display.c)) free(event);
    if (xcb_connection_has_error(display.c)) Fail("X server connection lost");
  }
  xcb_disconnect(display.c);
  return 0;
}

// Waits on `display` for the next KeyPress; false when the connection breaks.
bool WaitForPress(Display& display) {
  const int fd = xcb_get_file_descriptor(display.c);
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(display.c)) {
      const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
      free(event);
      if (press) return true;
    }
    if (xcb_connection_has_error(display.c)) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 2000) == 0) return false;  // a press that never arrives
  }
}

int Floor(int argc, char** argv) {
  const double gap = GapOption(argc, argv);
  const int count = argc == 1 ? atoi(argv[0]) : 0;
  if (count <= 0) Fail("floor: give a count of presses");
  Display listener;
  listener.Open();
  if (!listener.Grab("up")) Fail("floor: the up key is held by another client");
  Display injector;
  injector.Open();
  const xcb_keycode_t keycode = injector.KeycodeOf("up");
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (i > 0) SleepMilliseconds(gap);
    const int64_t sent = NowNanoseconds();
    injector.Fake(XCB_KEY_PRESS, keycode);
    injector.Fake(XCB_KEY_RELEASE, keycode);
    xcb_flush(injector.c);
    if (!WaitForPress(listener)) Fail("floor: a press did not arrive");
    ms.push_back(static_cast<double>(NowNanoseconds() - sent) / 1e6);
    if (!injector.Sync()) Fail("X server connection lost");
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  printf("presses %d median %.4f ms p99 %.4f ms max %.4f ms\n", count, at(0.5), at(0.99), ms.back());
  xcb_disconnect(injector.c);
  xcb_disconnect(listener.c);
  return 0;
}

// The connections of change-then-press. With an observer, a change counts
// as made once that second connection reads it, not at its acknowledgement.
struct Clients {
  Display& display;
  SoundServer& writer;
  SoundServer* observer;
};

// Makes a change: sets `lastChange` to when it counts as made, and `word`.
bool Change(Clients& clients, int64_t acknowledged, const std::string& sink,
            const std::function<bool(const SoundServer::Sink&)>& holds, int64_t& lastChange, std::string& word,
            std::string& error) {
  if (acknowledged < 0) return false;
  lastChange = acknowledged;
  if (clients.observer == nullptr) return true;
  lastChange = clients.observer->AwaitSink(sink, holds, error);
  word = std::to_string(lastChange - acknowledged);
  return lastChange >= 0;
}

// One step of a change-then-press line; false with `error` set when it fails.
bool RunStep(Clients& clients, const std::string& text, int64_t& lastChange, std::string& word, std::string& error) {
  std::istringstream in(text);
  std::string verb;
  std::string target;
  in >> verb >> target;
  word = "-";
  if (verb == "volume" || verb == "mute") {
    long long value = -1;
    in >> value;
    if (verb == "volume" && value >= 0 && value <= 100) {
      const auto volume = static_cast<pa_volume_t>(PA_VOLUME_NORM * value / 100);
      return Change(
          clients, clients.writer.SetVolume(target, volume, error), target,
          [volume](const SoundServer::Sink& sink) { return sink.volume == volume; }, lastChange, word, error);
    }
    if (verb == "mute" && (value == 0 || value == 1)) {
      const bool muted = value == 1;
      return Change(
          clients, clients.writer.SetMute(target, muted, error), target,
          [muted](const SoundServer::Sink& sink) { return sink.muted == muted; }, lastChange, word, error);
    }
    error = "bad value in: " + text;
    return false;
  }
  if (verb == "default") {
    return Change(
        clients, clients.writer.SetDefault(target, error), "@DEFAULT_SINK@",
        [&target](const SoundServer::Sink& sink) { return sink.name == target; }, lastChange, word, error);
  }
  if (verb == "read") {
    SoundServer::Sink sink;
    if (!clients.writer.Read(target, sink, error)) return false;
    word = sink.name + ":" + std::to_string(sink.volume) + ":" + (sink.muted ? "1" : "0");
    return true;
  }
  if (verb == "press") {
    long long micros = -1;
    in >> micros;
    Display& display = clients.display;
    const xcb_keycode_t keycode = display.KeycodeOf(target);
    if (keycode == 0 || micros < 0 || micros > 1000000) {
      error = "bad key or gap in: " + text;
      return false;
    }
    const int64_t from = lastChange >= 0 ? lastChange : NowNanoseconds();
    // Sleeps through all but the last millisecond, then spins to the moment.
    const int64_t until = from + micros * 1000;
    SleepMilliseconds(static_cast<double>(until - NowNanoseconds() - 1000000) / 1e6);
    while (NowNanoseconds() < until) {
    }
    const int64_t sent = NowNanoseconds();
    display.Fake(XCB_KEY_PRESS, keycode);
    display.Fake(XCB_KEY_RELEASE, keycode);
    xcb_flush(display.c);
    if (!display.Sync()) Fail("X server connection lost");
    word = std::to_string(sent - from);
    return true;
  }
  error = "unknown step: " + text;
  return false;
}

int ChangeThenPress(int argc, char** argv) {
  const bool observed = argc == 1 && strcmp(argv[0], "--observed") == 0;
  if (argc != 0 && !observed) Fail("change-then-press: the only option is --observed");
  Display display;
  display.Open();
  SoundServer writer;
  SoundServer observer;
  std::string error;
  if (!writer.Connect(error) || (observed && !observer.Connect(error))) Fail(error.c_str());
  Clients clients{display, writer, observed ? &observer : nullptr};
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::istringstream steps(text);
    std::string answer = "ok";
    int64_t lastChange = -1;
    for (std::string step; std::getline(steps, step, ';');) {
      if (step.find_first_not_of(" \t") == std::string::npos) continue;
      std::string word;
      if (!RunStep(clients, step, lastChange, word, error)) {
        answer = "error " + error;
        break;
      }
      answer += " " + word;
    }
    printf("%s\n", answer.c_str());
    fflush(stdout);
  }
  free(line);
  xcb_disconnect(display.c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a dead server or reader ends the loops through their errors
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "press") return Press(argc - 2, argv + 2);
  if (command == "serve") return Serve();
  if (command == "hold") return Hold(argc - 2, argv + 2);
  if (command == "floor") return Floor(argc - 2, argv + 2);
  if (command == "change-then-press") return ChangeThenPress(argc - 2, argv + 2);
  fprintf(stderr,
          "usage: xkeys press <up|down|mute>... [--gap MS]\n"
          "       xkeys serve\n"
          "       xkeys hold <up|down|mute>\n"
          "       xkeys floor <count> [--gap MS]\n"
          "       xkeys change-then-press [--observed]\n");
  return 64;
}
