// A dock window that reserves a strip along one edge of the screen, as a desktop panel does:
//   strut_panel bottom|top|left|right START END THICKNESS
// START..END is the span along that edge (root coordinates). Or a plain block of one colour:
//   strut_panel block X Y WIDTH HEIGHT RRGGBB   (prints "ready" once it is on screen)
// Runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 7 && !std::strcmp(argv[1], "block")) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = std::strtoul(argv[6], nullptr, 16);
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), std::atoi(argv[2]), std::atoi(argv[3]),
                               std::atoi(argv[4]), std::atoi(argv[5]), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XSelectInput(dpy, win, StructureNotifyMask);
    XMapWindow(dpy, win);
    // The server paints the background as it maps the window: on screen once MapNotify comes.
    for (XEvent e;;) {
      XNextEvent(dpy, &e);
      if (e.type == MapNotify) break;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
      }
      usleep(50000);
    }
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: strut_panel bottom|top|left|right START END THICKNESS\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const char* side = argv[1];
  long start = std::atol(argv[2]), end = std::atol(argv[3]), thick = std::atol(argv[4]);
  int screen = DefaultScreen(dpy);
  long sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);
  long strut[12] = {};
  int x = 0, y = 0;
  unsigned w = 1, h = 1;
  if (!std::strcmp(side, "bottom")) {
    strut[3] = thick, strut[10] = start, strut[11] = end;
    x = start, y = sh - thick, w = end - start + 1, h = thick;
  } else if (!std::strcmp(side, "top")) {
    strut[2] = thick, strut[8] = start, strut[9] = end;
    x = start, y = 0, w = end - start + 1, h = thick;
  } else if (!std::strcmp(side, "left")) {
    strut[0] = thick, strut[4] = start, strut[5] = end;
    x = 0, y = start, w = thick, h = end - start + 1;
  } else {
    strut[1] = thick, strut[6] = start, strut[7] = end;
    x = sw - thick, y = start, w = thick, h = end - start + 1;
  }
  Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, 0, 0x336699);
  Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy, win, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XStoreName(dpy, win, "strut-panel");
  XMapWindow(dpy, win);
  XFlush(dpy);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
    usleep(50000);
  }
}
