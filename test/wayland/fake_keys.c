/* Presses the volume keys on a KWin compositor through its fake-input
 * protocol (org_kde_kwin_fake_input), which KWin grants every client when
 * KWIN_WAYLAND_NO_PERMISSION_CHECKS=1. Serves lines on stdin as the X11
 * tool build/xkeys does: "up", "down" or "mute" presses and releases the
 * key, "+up" only presses it and "-up" only releases it; each line is
 * answered with the CLOCK_MONOTONIC time in nanoseconds at which the
 * compositor had the request.
 *
 *   fake_keys serve   (WAYLAND_DISPLAY names the compositor) */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input *fake_input;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4);
  }
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int code_of(const char *key) {
  if (strcmp(key, "up") == 0) return KEY_VOLUMEUP;
  if (strcmp(key, "down") == 0) return KEY_VOLUMEDOWN;
  if (strcmp(key, "mute") == 0) return KEY_MUTE;
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 2 || strcmp(argv[1], "serve") != 0) {
    fprintf(stderr, "usage: fake_keys serve\n");
    return 2;
  }
  struct wl_display *display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "fake_keys: no compositor at WAYLAND_DISPLAY\n");
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (fake_input == NULL) {
    fprintf(stderr, "fake_keys: the compositor offers no fake input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "volknob tests", "presses the volume keys");
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    const int press = line[0] != '-';
    const int release = line[0] != '+';
    const int code = code_of(line + (line[0] == '+' || line[0] == '-'));
    if (code < 0) {
      printf("unknown key %s\n", line);
      fflush(stdout);
      continue;
    }
    const long long sent = now_ns();
    if (press) org_kde_kwin_fake_input_keyboard_key(fake_input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
    if (release) org_kde_kwin_fake_input_keyboard_key(fake_input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (wl_display_roundtrip(display) < 0) {
      printf("the compositor went away\n");
      return 1;
    }
    printf("%lld\n", sent);
    fflush(stdout);
  }
  wl_display_disconnect(display);
  return 0;
}
