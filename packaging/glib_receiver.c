/* SPDX-License-Identifier: MIT */
/* A GLib main loop receives through the window's descriptor: the channel's
 * relay wakes the loop through g_unix_fd_add, and the program reads the
 * message it sent itself. Exits 0 once it has read it, 1 on a failure or
 * after 10 s without it. */
#include <glib-unix.h>
#include <glib.h>
#include <kxcall.h>
#include <kxwin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int32_t channel;
static int32_t window;
static int result = 1;

static gboolean on_window(gint fd, GIOCondition condition, gpointer loop) {
  (void)fd;
  (void)condition;
  int32_t x, y;
  while (KXWinTakeNotification(window, &x, &y) == 1) {
    if (KXConvID(x, y) != channel) continue;
    char body[64];
    const int32_t n = KXRecvData(channel, body, sizeof body, " ");
    if (n == 4 && memcmp(body, "glib", 4) == 0) {
      result = 0;
      g_main_loop_quit(loop);
    }
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_timeout(gpointer loop) {
  fprintf(stderr, "glib_receiver: nothing arrived within 10 s\n");
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  channel = argc > 1 ? atoi(argv[1]) : 0;
  window = KXWinCreate("glib receiver");
  if (window == 0 || KXInit(channel, window, 10) != 0) {
    fprintf(stderr, "glib_receiver: channel %d cannot be opened\n", (int)channel);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_unix_fd_add(KXWinDescriptor(window), G_IO_IN, on_window, loop);
  g_timeout_add_seconds(10, on_timeout, loop);
  if (KXSendData(NULL, channel, "glib", 0) != 0) {
    fprintf(stderr, "glib_receiver: the send failed\n");
  } else {
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  KXEnd(channel);
  KXWinDestroy(window);
  return result;
}
