/* SPDX-License-Identifier: MIT */
/* kx_xmaps: prints a line for each top-level window of the X display that is
 * shown or hidden, as it happens: "map ID CAPTION" and "unmap ID", after a
 * first line "watching" once it listens. The tests that hold keys down on
 * kxsample's buttons count the message boxes with it: a box that flashes up
 * for a moment is seen as surely as one that stays. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return value;
}

/* Prints the window's caption (_NET_WM_NAME, else WM_NAME); nothing when it
 * has none or is already gone. */
static void print_caption(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t net_wm_name,
                          xcb_atom_t utf8) {
  const xcb_atom_t names[2][2] = {{net_wm_name, utf8}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING}};
  for (int i = 0; i < 2; ++i) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, names[i][0], names[i][1], 0, 1024), NULL);
    const int length = reply ? xcb_get_property_value_length(reply) : 0;
    if (length > 0) {
      fwrite(xcb_get_property_value(reply), 1, (size_t)length, stdout);
      free(reply);
      return;
    }
    free(reply);
  }
}

int main(int argc, char** argv) {
  if (argc != 1) {
    fprintf(stderr, "usage: kx_xmaps\nPrints each top-level window shown (map) or hidden (unmap).\n");
    return strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  xcb_connection_t* connection = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(connection)) {
    fprintf(stderr, "kx_xmaps: cannot open the display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_void_cookie_t selected = xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &mask);
  xcb_generic_error_t* error = xcb_request_check(connection, selected);
  if (error) {
    fprintf(stderr, "kx_xmaps: cannot watch the root window (error %d)\n", error->error_code);
    free(error);
    return 1;
  }
  const xcb_atom_t net_wm_name = atom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
  setvbuf(stdout, NULL, _IOLBF, 0);
  puts("watching");
  xcb_generic_event_t* event;
  while ((event = xcb_wait_for_event(connection)) != NULL) {
    const int type = event->response_type & 0x7f;
    if (type == XCB_MAP_NOTIFY) {
      const xcb_map_notify_event_t* map = (const xcb_map_notify_event_t*)event;
      if (map->event == root) {
        printf("map 0x%x ", map->window);
        print_caption(connection, map->window, net_wm_name, utf8);
        putchar('\n');
      }
    } else if (type == XCB_UNMAP_NOTIFY) {
      const xcb_unmap_notify_event_t* unmap = (const xcb_unmap_notify_event_t*)event;
      if (unmap->event == root) printf("unmap 0x%x\n", unmap->window);
    }
    free(event);
  }
  xcb_disconnect(connection);
  return 0;
}
