/* The floor of the listener benchmark with its device write: a bare client
 * that grabs the volume-up and volume-down keys over XCB and, on each press,
 * writes the default sink's volume once through libpulse, on a connection
 * made once and kept, and waits for the acknowledgement: the least a
 * volume-key listener has to do. It injects the presses itself through XTest
 * on a second X connection, up and down in turn, each writing one percent
 * above or at the starting level, so every write changes the level.
 *
 *   key_write_floor <count> [--gap MS]
 *
 * Prints the median, p99 and max time from sending a press to its write
 * being acknowledged, in ms, as `xkeys floor` prints its own. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "floor_client.h"

static const xcb_keysym_t kUpKeysym = 0x1008FF13;   /* XF86AudioRaiseVolume */
static const xcb_keysym_t kDownKeysym = 0x1008FF11; /* XF86AudioLowerVolume */

static void fail(const char *what) {
  fprintf(stderr, "key_write_floor: %s\n", what);
  exit(1);
}

static xcb_connection_t *connect_x(void) {
  xcb_connection_t *c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) fail("cannot connect to the X server (DISPLAY)");
  return c;
}

/* The first keycode of the keysym in the keyboard map; 0 when it lacks it. */
static xcb_keycode_t keycode_of(xcb_connection_t *c, xcb_keysym_t keysym) {
  const xcb_setup_t *setup = xcb_get_setup(c);
  xcb_get_keyboard_mapping_reply_t *map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), NULL);
  if (map == NULL) fail("cannot read the keyboard map");
  const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(map);
  const int length = xcb_get_keyboard_mapping_keysyms_length(map);
  xcb_keycode_t keycode = 0;
  for (int i = 0; i < length && keycode == 0 && map->keysyms_per_keycode > 0; ++i) {
    if (keysyms[i] == keysym) keycode = (xcb_keycode_t)(setup->min_keycode + i / map->keysyms_per_keycode);
  }
  free(map);
  return keycode;
}

static void grab(xcb_connection_t *c, xcb_keycode_t keycode) {
  for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
    xcb_void_cookie_t cookie =
        xcb_grab_key_checked(c, 0, it.data->root, 0, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t *error = xcb_request_check(c, cookie);
    if (error != NULL) fail("a volume key is held by another client");
  }
}

/* Waits for the next KeyPress; fails when none comes within 2 s. */
static void wait_for_press(xcb_connection_t *c) {
  for (;;) {
    xcb_generic_event_t *event;
    while ((event = xcb_poll_for_event(c)) != NULL) {
      const int press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
      free(event);
      if (press) return;
    }
    if (xcb_connection_has_error(c)) fail("X server connection lost");
    struct pollfd pfd = {xcb_get_file_descriptor(c), POLLIN, 0};
    if (poll(&pfd, 1, 2000) == 0) fail("a press did not arrive");
  }
}

static void sync_x(xcb_connection_t *c) {
  xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL);
  if (reply == NULL) fail("X server connection lost");
  free(reply);
}

static int compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  const int count = argc >= 2 ? atoi(argv[1]) : 0;
  const double gap_ms = argc == 4 && strcmp(argv[2], "--gap") == 0 ? atof(argv[3]) : 0;
  if (count <= 0 || (argc != 2 && argc != 4)) fail("usage: key_write_floor <count> [--gap MS]");

  struct floor_client pulse;
  if (floor_connect(&pulse, "volknob bench listener floor") < 0) fail("cannot connect to the sound server");
  struct sink_state state;
  if (floor_read_sink(&pulse, &state) < 0) fail("no default sink");
  const int level = floor_percent_of(state.volume);
  const int low = level < 100 ? level : 99;
  const int up_first = level == low;

  xcb_connection_t *listener = connect_x();
  xcb_connection_t *injector = connect_x();
  const xcb_keycode_t up = keycode_of(injector, kUpKeysym);
  const xcb_keycode_t down = keycode_of(injector, kDownKeysym);
  if (up == 0 || down == 0) fail("the keyboard map lacks the volume keys");
  grab(listener, up);
  grab(listener, down);

  double *ms = malloc(sizeof *ms * (size_t)count);
  if (ms == NULL) fail("out of memory");
  for (int i = 0; i < count; ++i) {
    if (i > 0) floor_sleep_ms(gap_ms);
    const int press_up = (i % 2 == 0) == up_first;
    const xcb_keycode_t keycode = press_up ? up : down;
    const long long sent = floor_now_ns();
    xcb_test_fake_input(injector, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(injector, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(injector);
    wait_for_press(listener);
    if (floor_write_volume(&pulse, floor_volume_of(press_up ? low + 1 : low)) < 0) fail(floor_error(&pulse));
    ms[i] = (double)(floor_now_ns() - sent) / 1e6;
    sync_x(injector);
  }
  qsort(ms, (size_t)count, sizeof *ms, compare);
  const double median = ms[count / 2];
  const int p99 = (int)(0.99 * count) < count ? (int)(0.99 * count) : count - 1;
  printf("presses %d median %.4f ms p99 %.4f ms max %.4f ms\n", count, median, ms[p99], ms[count - 1]);
  free(ms);
  xcb_disconnect(injector);
  xcb_disconnect(listener);
  floor_disconnect(&pulse);
  return 0;
}
