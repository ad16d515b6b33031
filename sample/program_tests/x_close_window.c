/* SPDX-License-Identifier: MIT */
/* kx_xclose WINDOW: asks an X window to close, as a window manager's close
 * box does (WM_DELETE_WINDOW), where no window manager runs. The tests that
 * drive kxsample under Xvfb close its windows this way. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

/* The 0 lets the server create the name when it does not exist yet. Without a reply the result is
   XCB_ATOM_NONE, and free() accepts the null pointer. */
static xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return value;
}

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "--help") == 0) {
    fprintf(stderr, "usage: kx_xclose WINDOW-ID\nAsks the X window to close (WM_DELETE_WINDOW).\n");
    /* With exactly one argument this point is reached just for --help, hence status 0. */
    return argc == 2 ? 0 : 2;
  }
  char* end = NULL;
  /* Base 0 takes decimal, octal and hexadecimal, so 0x1f and 31 name the same window. */
  const unsigned long window = strtoul(argv[1], &end, 0);
  /* An empty text leaves end at its terminator and would pass the second test, so it is tested
     first. X window IDs have 32 bits. */
  if (*argv[1] == '\0' || *end != '\0' || window == 0 || window > 0xFFFFFFFFul) {
    fprintf(stderr, "kx_xclose: '%s' is not a window id\n", argv[1]);
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(connection)) {
    fprintf(stderr, "kx_xclose: cannot open the display '%s'\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 1;
  }
  xcb_client_message_event_t event;
  memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = (xcb_window_t)window;
  event.type = atom(connection, "WM_PROTOCOLS");
  event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  /* With an empty event mask the server delivers the event to the client that created the window. */
  xcb_void_cookie_t sent =
      xcb_send_event_checked(connection, 0, (xcb_window_t)window, XCB_EVENT_MASK_NO_EVENT, (const char*)&event);
  /* Waits for the server's answer, so the event is processed before the connection closes. */
  xcb_generic_error_t* error = xcb_request_check(connection, sent);
  xcb_disconnect(connection);
  if (error) {
    fprintf(stderr, "kx_xclose: no window 0x%lx\n", window);
    free(error);
    return 1;
  }
  return 0;
}
