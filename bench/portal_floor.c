/* The floor of the portal listener benchmark: a bare libdbus client that
 * binds the volume keys in a GlobalShortcuts session of the desktop portal,
 * as the listener does (under the same session token, so that kglobalaccel
 * counts both as one owner), and prints the CLOCK_MONOTONIC time in
 * nanoseconds at which each Activated signal reached it, one line each.
 * It prints "ready" once bound and ends when its stdin closes.
 *
 *   portal_floor   (DBUS_SESSION_BUS_ADDRESS names the bus) */
#include <dbus/dbus.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Two portal requests run in order: the first creates a session, and the second needs that
   session's handle to bind three shortcuts. request pairs each method call with the signal that
   completes it, so main can treat the exchange as sequential. After that main alternates between
   draining libdbus's message queue and sleeping in poll on the bus socket and stdin. Output is
   flushed line by line so that a reader on a pipe gets it at once. */
static const char *const kPortal = "org.freedesktop.portal.Desktop";
static const char *const kPath = "/org/freedesktop/portal/desktop";
static const char *const kInterface = "org.freedesktop.portal.GlobalShortcuts";

static void fail(const char *what) {
  fprintf(stderr, "portal_floor: %s\n", what);
  exit(1);
}

/* Adds one string-to-variant pair; dict must be an open array of "{sv}" entries. libdbus takes the
   address of the string pointer, hence &key and &value, and containers close innermost first. */
static void append_entry(DBusMessageIter *dict, const char *key, const char *value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

/* Works on a message's own iterator or on an open variant, and main uses it both ways. The id
   doubles as the description. */
static void append_shortcuts(DBusMessageIter *into) {
  static const char *const ids[] = {"volume-up", "volume-down", "volume-mute"};
  static const char *const triggers[] = {"XF86AudioRaiseVolume", "XF86AudioLowerVolume", "XF86AudioMute"};
  DBusMessageIter list;
  /* An array is opened with the signature of its elements, without the leading "a" that the
     enclosing variant's signature carries. */
  dbus_message_iter_open_container(into, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
  for (int i = 0; i < 3; i++) {
    DBusMessageIter item, options;
    dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, NULL, &item);
    dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &ids[i]);
    dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "{sv}", &options);
    append_entry(&options, "description", ids[i]);
    append_entry(&options, "preferred_trigger", triggers[i]);
    dbus_message_iter_close_container(&item, &options);
    dbus_message_iter_close_container(&list, &item);
  }
  dbus_message_iter_close_container(into, &list);
}

/* Sends `call` and waits for its Response signal; returns the signal. */
static DBusMessage *request(DBusConnection *c, DBusMessage *call) {
  /* The reply carries only the path of a request object; the outcome comes later as a signal from
     that path. A signal that arrives before the reply stays queued for the loop below. */
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(c, call, 5000, NULL);
  dbus_message_unref(call);
  if (reply == NULL || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) fail("the portal refused");
  const char *handle = NULL;
  dbus_message_get_args(reply, NULL, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
  char path[512];
  /* handle points into the reply's memory, so the path is copied before the reply is released. */
  snprintf(path, sizeof path, "%s", handle);
  dbus_message_unref(reply);
  for (;;) {
    /* A timeout still returns true while the connection is up, so the loop keeps waiting beyond 5
       s; only a disconnect fails here. */
    if (!dbus_connection_read_write(c, 5000)) fail("the bus went away");
    DBusMessage *message;
    while ((message = dbus_connection_pop_message(c)) != NULL) {
      /* Comparing the path tells this request's answer from another's. Messages that do not match
         are dropped, and the caller must unref the one returned. */
      if (dbus_message_is_signal(message, "org.freedesktop.portal.Request", "Response") &&
          strcmp(dbus_message_get_path(message), path) == 0)
        return message;
      dbus_message_unref(message);
    }
  }
}

int main(void) {
  DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SESSION, NULL);
  if (c == NULL) fail("cannot connect to the session bus");
  /* libdbus would otherwise end the process itself on a disconnect, before fail could print the
     cause. */
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  /* The matches are registered ahead of the first call so that a fast answer cannot slip past. */
  dbus_bus_add_match(c, "type='signal',interface='org.freedesktop.portal.Request',member='Response'", NULL);
  dbus_bus_add_match(c, "type='signal',interface='org.freedesktop.portal.GlobalShortcuts',member='Activated'", NULL);

  DBusMessage *call = dbus_message_new_method_call(kPortal, kPath, kInterface, "CreateSession");
  DBusMessageIter args, options, entry, variant;
  dbus_message_iter_init_append(call, &args);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
  append_entry(&options, "handle_token", "floor_create");
  append_entry(&options, "session_handle_token", "volknob");
  const char *key = "shortcuts";
  /* This entry is built by hand because its variant holds an array, while append_entry writes only
     strings. */
  dbus_message_iter_open_container(&options, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa{sv})", &variant);
  append_shortcuts(&variant);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(&options, &entry);
  dbus_message_iter_close_container(&args, &options);
  DBusMessage *response = request(c, call);

  /* Response(u code, a{sv} results): results["session_handle"] is a string. */
  DBusMessageIter it, dict;
  dbus_message_iter_init(response, &it);
  dbus_message_iter_next(&it);
  dbus_message_iter_recurse(&it, &dict);
  char session[512] = "";
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter pair, value;
    const char *name = NULL, *text = NULL;
    dbus_message_iter_recurse(&dict, &pair);
    dbus_message_iter_get_basic(&pair, &name);
    dbus_message_iter_next(&pair);
    dbus_message_iter_recurse(&pair, &value);
    /* Other keys are skipped before their value is read, since it may not be a string. */
    if (strcmp(name, "session_handle") != 0) continue;
    dbus_message_iter_get_basic(&value, &text);
    /* text belongs to the response, which is released after the loop, so the handle is copied out. */
    snprintf(session, sizeof session, "%s", text);
  }
  dbus_message_unref(response);
  if (session[0] == '\0') fail("no session");

  call = dbus_message_new_method_call(kPortal, kPath, kInterface, "BindShortcuts");
  dbus_message_iter_init_append(call, &args);
  const char *handle = session, *parent = "";
  /* The arguments must follow the method's order: session path, shortcuts, parent window, options. */
  dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &handle);
  append_shortcuts(&args);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
  append_entry(&options, "handle_token", "floor_bind");
  dbus_message_iter_close_container(&args, &options);
  dbus_message_unref(request(c, call));
  printf("ready\n");
  fflush(stdout);

  int fd = -1;
  dbus_connection_get_unix_fd(c, &fd);
  for (;;) {
    DBusMessage *message;
    /* The queue is emptied before poll because messages already read from the socket would not
       wake it. */
    while ((message = dbus_connection_pop_message(c)) != NULL) {
      if (dbus_message_is_signal(message, kInterface, "Activated")) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
        fflush(stdout);
      }
      dbus_message_unref(message);
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) fail("poll");
    /* poll reports a hangup even though only POLLIN was requested, so a closed pipe ends the loop
       too. */
    if (fds[1].revents != 0) break; /* stdin closed */
    /* poll has done the waiting, so a zero timeout just moves pending data into the queue for the
       next pass. */
    if (!dbus_connection_read_write(c, 0)) fail("the bus went away");
  }
  /* A private connection has to be closed by its owner before the last reference is dropped. */
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return 0;
}
