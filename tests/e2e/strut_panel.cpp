// A dock window that reserves a strip along one edge of the screen, as a desktop panel does:
//   strut_panel bottom|top|left|right START END THICKNESS
// START..END is the span along that edge (root coordinates). Or a plain block of one colour:
//   strut_panel block X Y WIDTH HEIGHT RRGGBB   (prints "ready" once it is on screen)
// or one that, like a busy application, repaints itself only DELAY_MS after it was uncovered
// (the X server leaves whatever covered it there meanwhile):
//   strut_panel slowblock X Y WIDTH HEIGHT RRGGBB DELAY_MS
// A system tray (the freedesktop tray protocol with XEMBED) that docks icons in a strip at X Y
// and prints "docked X Y ID" with the screen centre and window of each icon it takes:
//   strut_panel tray X Y
// Asks the window manager to close a window, as a task bar's close button does:
//   strut_panel close WINDOW_ID
// Prints "R G B" of each screen point, as the screen shows it:
//   strut_panel pixel X Y [X Y ...]
// Runs until killed (close returns at once).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

int slow_block(char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = None;  // uncovered parts keep what lay over them until repainted
  attrs.event_mask = ExposureMask;
  unsigned w = std::atoi(argv[4]), h = std::atoi(argv[5]);
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), std::atoi(argv[2]), std::atoi(argv[3]), w, h, 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, std::strtoul(argv[6], nullptr, 16));
  long delay = std::atol(argv[7]);
  XMapWindow(dpy, win);
  // Below every managed window, as a desktop's own window: what the application shows covers it.
  XLowerWindow(dpy, win);
  XFlush(dpy);
  long due = -1;
  for (;;) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == Expose && due < 0) due = now_ms() + delay;
    }
    if (due >= 0 && now_ms() >= due) {
      XFillRectangle(dpy, win, gc, 0, 0, w, h);
      XFlush(dpy);
      due = -1;
    }
    usleep(10000);
  }
}

int tray(char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]), side = 24;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x404040;
  attrs.event_mask = SubstructureNotifyMask;
  Window strip = XCreateWindow(dpy, root, x, y, side * 4, side, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, strip);
  char name[64];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(dpy, name, False);
  Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom xembed = XInternAtom(dpy, "_XEMBED", False);
  XSetSelectionOwner(dpy, selection, strip, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != strip) return 1;
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(strip);
  XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
  XFlush(dpy);
  std::printf("ready\n");
  std::fflush(stdout);
  int docked = 0;
  for (;;) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      // SYSTEM_TRAY_REQUEST_DOCK: take the icon into the strip and tell it it is embedded.
      if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != 0) continue;
      Window icon = static_cast<Window>(e.xclient.data.l[2]);
      int at = side * (docked++ % 4);
      XAddToSaveSet(dpy, icon);  // the icon outlives this tray, back on the root window
      XReparentWindow(dpy, icon, strip, at, 0);
      XResizeWindow(dpy, icon, side, side);
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
      notify.xclient.data.l[3] = static_cast<long>(strip);
      notify.xclient.data.l[4] = 0;
      XSendEvent(dpy, icon, False, NoEventMask, &notify);
      XMapWindow(dpy, icon);
      XFlush(dpy);
      std::printf("docked %d %d 0x%lx\n", x + at + side / 2, y + side / 2, icon);
      std::fflush(stdout);
    }
    usleep(20000);
  }
}

int pixels(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window root = DefaultRootWindow(dpy);
  for (int i = 2; i + 1 < argc; i += 2) {
    XImage* image = XGetImage(dpy, root, std::atoi(argv[i]), std::atoi(argv[i + 1]), 1, 1, AllPlanes, ZPixmap);
    if (!image) return 1;
    unsigned long p = XGetPixel(image, 0, 0);
    auto channel = [&](unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++shift;
      return static_cast<unsigned>((p >> shift) & 0xff);
    };
    std::printf("%u %u %u\n", channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask));
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return 0;
}

int close_window(char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window root = DefaultRootWindow(dpy);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
  e.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or task bar
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "tray")) return tray(argv);
  if (argc == 3 && !std::strcmp(argv[1], "close")) return close_window(argv);
  if (argc >= 4 && argc % 2 == 0 && !std::strcmp(argv[1], "pixel")) return pixels(argc, argv);
  if (argc == 8 && !std::strcmp(argv[1], "slowblock")) return slow_block(argv);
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
