/*
 * Lists the monitors and copies screen areas through Xlib. Each call opens and closes its own
 * connection, so the only state shared between calls is the shm_failed flag. A capture clips the
 * area to the display, tries a shared-memory image, falls back to XGetImage, and turns each pixel
 * into RGBA through the image's channel masks.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib's Status macro would clash with the project's Status type.
#undef Status

#include <algorithm>
#include <atomic>
#include <bit>

#include "platform/screen_capture.h"

namespace quillory::platform {

namespace {

std::atomic<bool> shm_failed{false};
// Xlib's handler is one plain function for the whole process, so the result is passed through the
// flag. Returning matters: the default handler would end the program.
int note_shm_error(Display*, XErrorEvent*) {
  shm_failed = true;
  return 0;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// One channel out of a pixel by its mask, scaled to 8 bits.
struct Channel {
  unsigned long mask;
  int shift, bits;
  // An empty mask gets zero bits and shift, and of() then returns 0. Mask 0x07E0 gives shift 5 and
  // 6 bits; the set bits must be adjacent.
  explicit Channel(unsigned long m)
      : mask(m), shift(m ? std::countr_zero(m) : 0), bits(m ? std::popcount(m) : 0) {}
  uint8_t of(unsigned long pixel) const {
    if (!bits) return 0;
    unsigned long v = (pixel & mask) >> shift;
    // Wide channels drop their low bits; narrow ones are stretched so that the full value becomes
    // 255. In 6 bits, 32 gives 32 * 255 / 63 = 129.
    return bits >= 8 ? static_cast<uint8_t>(v >> (bits - 8))
                     : static_cast<uint8_t>(v * 255 / ((1ul << bits) - 1));
  }
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  Result<std::vector<CaptureDisplay>> displays() override {
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
    if (!dpy) return fail("cannot open the X display");
    Window root = DefaultRootWindow(dpy.get());
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy.get(), root, True, &count);
    std::vector<CaptureDisplay> out;
    for (int i = 0; list && i < count; ++i)
      out.push_back({static_cast<uint32_t>(i), list[i].x, list[i].y, static_cast<uint32_t>(list[i].width),
                     static_cast<uint32_t>(list[i].height)});
    if (list) XRRFreeMonitors(list);
    // Without any monitor entry the whole default screen serves as display 0.
    if (out.empty()) {
      int s = DefaultScreen(dpy.get());
      out.push_back({0, 0, 0, static_cast<uint32_t>(DisplayWidth(dpy.get(), s)),
                     static_cast<uint32_t>(DisplayHeight(dpy.get(), s))});
    }
    return out;
  }

  Result<CapturedImage> capture(const CaptureDisplay& d, int64_t x, int64_t y, uint32_t width,
                                uint32_t height) override {
    x = std::max<int64_t>(x, 0);
    y = std::max<int64_t>(y, 0);
    // On a display 1920 wide, x = 1900 with width 100 leaves 20 columns; x = 1920 leaves none and
    // fails below.
    int64_t w = std::min<int64_t>(width, static_cast<int64_t>(d.width) - x);
    int64_t h = std::min<int64_t>(height, static_cast<int64_t>(d.height) - y);
    if (w <= 0 || h <= 0) return fail("the capture area lies outside the display");
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
    if (!dpy) return fail("cannot open the X display");
    Display* dp = dpy.get();
    int screen = DefaultScreen(dp);
    Window root = RootWindow(dp, screen);
    Visual* visual = DefaultVisual(dp, screen);
    int depth = DefaultDepth(dp, screen);
    // From display to root coordinates: column 100 of a display at x = 1920 is root column 2020.
    int gx = static_cast<int>(d.x + x), gy = static_cast<int>(d.y + y);

    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool shared = XShmQueryExtension(dp);
    if (shared) {
      image = XShmCreateImage(dp, visual, depth, ZPixmap, nullptr, &shm, w, h);
      if (image) {
        // The size comes from bytes_per_line, since rows may be padded beyond their pixels.
        shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
        shm.shmaddr = image->data =
            shm.shmid >= 0 ? static_cast<char*>(shmat(shm.shmid, nullptr, 0)) : nullptr;
        shm.readOnly = False;
        // A server that cannot reach our segment answers with an error, not a crash.
        bool attached = false;
        // shmat reports failure as -1, not null; null here means that shmget failed.
        if (image->data && image->data != reinterpret_cast<char*>(-1)) {
          shm_failed = false;
          auto previous = XSetErrorHandler(note_shm_error);
          attached = XShmAttach(dp, &shm);
          // XShmAttach only queues the request. The sync makes the server's error, if any, arrive
          // while our handler is installed and before the flag is read.
          XSync(dp, False);
          XSetErrorHandler(previous);
          attached = attached && !shm_failed;
        }
        if (!attached || !XShmGetImage(dp, root, image, gx, gy, AllPlanes)) {
          if (attached) XShmDetach(dp, &shm);
          if (image->data && image->data != reinterpret_cast<char*>(-1)) shmdt(image->data);
          if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
          // The mapping is gone after shmdt, so the image must not keep a pointer into it.
          image->data = nullptr;
          XDestroyImage(image);
          image = nullptr;
        }
        XSync(dp, False);
        if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once detached
      }
    }
    // Both kinds of image share one pointer but are released differently: the buffer of XGetImage
    // belongs to the image and goes with XDestroyImage, while a shared segment has to be detached
    // first.
    bool from_shm = image != nullptr;
    if (!image) image = XGetImage(dp, root, gx, gy, w, h, AllPlanes, ZPixmap);
    if (!image) return fail("the X server gave no image of the area");

    CapturedImage out;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    out.rgba.resize(static_cast<size_t>(w) * h * 4);
    Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
    for (int64_t row = 0; row < h; ++row) {
      for (int64_t col = 0; col < w; ++col) {
        // XGetPixel takes care of byte order and pixel size, which leaves only the masks to apply.
        unsigned long p = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        // Rows are packed without padding: at w = 20, row 1, column 2 starts at byte (20 + 2) * 4
        // = 88.
        uint8_t* o = &out.rgba[(row * w + col) * 4];
        o[0] = r.of(p);
        o[1] = g.of(p);
        o[2] = b.of(p);
        o[3] = 255;
      }
    }
    if (from_shm) {
      XShmDetach(dp, &shm);
      shmdt(shm.shmaddr);
      image->data = nullptr;
    }
    XDestroyImage(image);
    return out;
  }
};

}  // namespace

std::unique_ptr<ScreenCapture> make_x11_screen_capture() {
  return std::make_unique<X11ScreenCapture>();
}

}  // namespace quillory::platform
