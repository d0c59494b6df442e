#!/usr/bin/env python3
"""Looks at and acts on the X windows of the display in $DISPLAY, through
libX11 (no window manager needed):

  xwin.py list            ids of the viewable top-level windows named TITLE
                          (default "Kestavion"), one a line, in hex
  xwin.py owned PID       ids of the viewable top-level windows on the screen
                          whose _NET_WM_PID is PID or one of its descendants
  xwin.py firstframe PID SECONDS X Y W H
                          waits for the first window that `owned PID` would
                          list and prints at once, one a line: its id, class
                          ("name class"), title, geometry, the colour of its
                          pixel at 2, 2 and of the brightest pixel in that
                          rectangle of it once that is not the corner's
                          colour (or the time is up); nothing when none came
  xwin.py close ID        asks window ID to close, as a window manager's close
                          button does (WM_DELETE_WINDOW)
  xwin.py childowned PID   the same for PID's descendants only (the browser's
                          windows, not the program's own first frame)
  xwin.py focus           the top-level window holding the keyboard focus, or 0x0
  xwin.py unfocus         moves the keyboard focus to no window
  xwin.py press ID KEY    gives window ID the keyboard focus and presses KEY
                          (an X key name such as Return) through XTEST
  xwin.py props ID        the window's class (WM_CLASS, "name class") and, one
                          a line, the sizes of its icons (_NET_WM_ICON, "WxH")
  xwin.py geometry ID     the window's size and place, "WxH+X+Y"
  xwin.py resize ID W H   resizes window ID (as a user would, with no window
                          manager in between)
  xwin.py pixel ID X Y     the colour of window ID's pixel at X, Y, "#rrggbb"
  xwin.py ink ID X Y W H  the box "X0 Y0 X1 Y1" (inclusive, in the window) of
                          the pixels in that rectangle of window ID that stand
                          out from its first pixel (a channel differs by more
                          than 48), or "none"
  xwin.py firstlook PID SECONDS [COUNT]
                          waits for the first window that `owned PID` would
                          list and prints its id, then from that moment on,
                          COUNT (15) times 20 ms apart, "TITLE|#rrggbb" of the
                          top-most window `owned PID` lists then (the colour
                          of its pixel at 20, 20); nothing when none came
"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong

x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                   ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 16)]


# Windows come and go while this looks at them (a splash window closing
# between XQueryTree and XGetWindowAttributes): Xlib's default handler would
# end the script on that BadWindow. Errors are ignored instead, and a call
# that failed is seen by its return value.
XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
x11.XSetErrorHandler.argtypes = [XErrorHandler]
x11.XSetErrorHandler.restype = ctypes.c_void_p
_ignore_errors = XErrorHandler(lambda dpy, event: 0)

CLIENT_MESSAGE = 33
IS_VIEWABLE = 2


def children(dpy, w):
    root, parent = Window(), Window()
    kids = ctypes.POINTER(Window)()
    n = ctypes.c_uint()
    if not x11.XQueryTree(dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
        return [], 0
    out = [kids[i] for i in range(n.value)]
    if kids:
        x11.XFree(kids)
    return out, parent.value


def name_of(dpy, w):
    name = ctypes.c_char_p()
    if x11.XFetchName(dpy, w, ctypes.byref(name)) and name.value is not None:
        text = name.value.decode("utf-8", "replace")
        x11.XFree(name)
        return text
    return None


def wm_pid(dpy, w):
    actual, fmt, n, after, data = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    atom = x11.XInternAtom(dpy, b"_NET_WM_PID", 0)
    if x11.XGetWindowProperty(dpy, w, atom, 0, 1, 0, 0, ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(n),
                              ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return None
    pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if n.value else None
    x11.XFree(data)
    return pid


def descendants(pid):
    parents = {}
    import os
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except OSError:
            continue
    family = {pid}
    grown = True
    while grown:
        grown = False
        for child, parent in parents.items():
            if parent in family and child not in family:
                family.add(child)
                grown = True
    return family


def owned_windows(dpy, root, family):
    root_attrs = XWindowAttributes()
    x11.XGetWindowAttributes(dpy, root, ctypes.byref(root_attrs))
    kids, _ = children(dpy, root)
    out = []
    for w in kids:
        attrs = XWindowAttributes()
        if not x11.XGetWindowAttributes(dpy, w, ctypes.byref(attrs)):
            continue
        on_screen = (attrs.x < root_attrs.width and attrs.y < root_attrs.height and
                     attrs.x + attrs.width > 0 and attrs.y + attrs.height > 0)
        if (attrs.map_state == IS_VIEWABLE and not attrs.override_redirect and on_screen and
                attrs.width > 10 and attrs.height > 10 and wm_pid(dpy, w) in family):
            out.append(w)
    return out


def title_of(dpy, w):
    actual, fmt, n, after, data = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    if (x11.XGetWindowProperty(dpy, w, x11.XInternAtom(dpy, b"_NET_WM_NAME", 0), 0, 1 << 16, 0,
                               x11.XInternAtom(dpy, b"UTF8_STRING", 0), ctypes.byref(actual), ctypes.byref(fmt),
                               ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) == 0 and data.value):
        text = ctypes.string_at(data, n.value).decode("utf-8", "replace")
        x11.XFree(data)
        return text
    return name_of(dpy, w) or ""


def image_of(dpy, w, x, y, width, height):
    """That rectangle of window w as an XImage (read with XGetPixel), or None."""
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                              ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    return x11.XGetImage(dpy, w, x, y, width, height, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap


def pixel_of(dpy, w, x, y):
    image = image_of(dpy, w, x, y, 1, 1)
    if not image:
        return "none"
    return "#%06x" % (x11.XGetPixel(image, 0, 0) & 0xFFFFFF)


def ink_of(dpy, w, x, y, width, height):
    image = image_of(dpy, w, x, y, width, height)
    if not image:
        return "none"
    first = x11.XGetPixel(image, 0, 0)
    box = None
    for j in range(height):
        for i in range(width):
            p = x11.XGetPixel(image, i, j)
            if p == first:
                continue
            if max(abs(((p >> s) & 255) - ((first >> s) & 255)) for s in (0, 8, 16)) <= 48:
                continue
            if box is None:
                box = [i, j, i, j]
            else:
                box = [min(box[0], i), min(box[1], j), max(box[2], i), max(box[3], j)]
    if box is None:
        return "none"
    return "%d %d %d %d" % (box[0] + x, box[1] + y, box[2] + x, box[3] + y)


def class_of(dpy, w):
    actual, fmt, n, after, data = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    if (x11.XGetWindowProperty(dpy, w, x11.XInternAtom(dpy, b"WM_CLASS", 0), 0, 1 << 16, 0,
                               x11.XInternAtom(dpy, b"STRING", 0), ctypes.byref(actual), ctypes.byref(fmt),
                               ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value):
        return ""
    parts = ctypes.string_at(data, n.value).split(b"\0")
    x11.XFree(data)
    return " ".join(p.decode("utf-8", "replace") for p in parts if p)


def brightest_of(dpy, w, x, y, width, height):
    image = image_of(dpy, w, x, y, width, height)
    if not image:
        return "none"
    best, best_sum = 0, -1
    for j in range(height):
        for i in range(width):
            p = x11.XGetPixel(image, i, j) & 0xFFFFFF
            total = (p >> 16) + ((p >> 8) & 255) + (p & 255)
            if total > best_sum:
                best, best_sum = p, total
    return "#%06x" % best


def toplevel_of(dpy, w, root):
    while w and w != root:
        _, parent = children(dpy, w)
        if parent == root or not parent:
            return w
        w = parent
    return 0


def main():
    x11.XSetErrorHandler(_ignore_errors)
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        print("cannot open the display", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(dpy)
    cmd = sys.argv[1] if len(sys.argv) > 1 else "list"
    if cmd == "list":
        title = sys.argv[2] if len(sys.argv) > 2 else "Kestavion"
        kids, _ = children(dpy, root)
        for w in kids:
            attrs = XWindowAttributes()
            if not x11.XGetWindowAttributes(dpy, w, ctypes.byref(attrs)):
                continue
            if attrs.map_state == IS_VIEWABLE and name_of(dpy, w) == title:
                print(hex(w))
    elif cmd == "owned":
        for w in owned_windows(dpy, root, descendants(int(sys.argv[2]))):
            print(hex(w))
    elif cmd == "childowned":
        for w in owned_windows(dpy, root, descendants(int(sys.argv[2])) - {int(sys.argv[2])}):
            print(hex(w))
    elif cmd == "firstlook":
        import time
        end = time.monotonic() + float(sys.argv[3])
        while time.monotonic() < end:
            found = owned_windows(dpy, root, descendants(int(sys.argv[2])))
            if found:
                print(hex(found[0]))
                # What is on the screen there: the top-most of them (the
                # browser's window comes above the program's first frame).
                for _ in range(int(sys.argv[4]) if len(sys.argv) > 4 else 15):
                    now = owned_windows(dpy, root, descendants(int(sys.argv[2]))) or found
                    w = now[-1]
                    print("%s|%s" % (title_of(dpy, w), pixel_of(dpy, w, 20, 20)))
                    time.sleep(0.02)
                break
            time.sleep(0.005)
    elif cmd == "firstframe":
        import time
        end = time.monotonic() + float(sys.argv[3])
        while time.monotonic() < end:
            found = owned_windows(dpy, root, descendants(int(sys.argv[2])))
            if found:
                w = found[0]
                x, y, width, height = [int(v) for v in sys.argv[4:8]]
                print(hex(w))
                print(class_of(dpy, w))
                print(title_of(dpy, w))
                a = XWindowAttributes()
                x11.XGetWindowAttributes(dpy, w, ctypes.byref(a))
                print("%dx%d+%d+%d" % (a.width, a.height, a.x, a.y))
                # The window may show its background colour alone for a
                # moment before its drawing (a slow machine, a sanitizer's
                # build): the rectangle is looked at until it shows more.
                while True:
                    corner = pixel_of(dpy, w, 2, 2)
                    bright = brightest_of(dpy, w, x, y, width, height)
                    if bright != corner or bright == "none" or time.monotonic() >= end:
                        break
                    time.sleep(0.01)
                print(corner)
                print(bright)
                break
            time.sleep(0.005)
    elif cmd == "close":
        w = int(sys.argv[2], 16)
        ev = XClientMessageEvent()
        ev.type = CLIENT_MESSAGE
        ev.window = w
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.l[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
        x11.XSync(dpy, 0)
    elif cmd == "focus":
        focus, revert = Window(), ctypes.c_int()
        x11.XGetInputFocus(dpy, ctypes.byref(focus), ctypes.byref(revert))
        w = focus.value
        print(hex(toplevel_of(dpy, w, root)) if w > 1 else "0x0")
    elif cmd == "press":
        w = int(sys.argv[2], 16)
        xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSetInputFocus(dpy, w, 2, 0)  # RevertToParent, CurrentTime
        x11.XSync(dpy, 0)
        code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(sys.argv[3].encode()))
        xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
        xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        x11.XSync(dpy, 0)
    elif cmd == "props":
        w = int(sys.argv[2], 16)

        def prop(name, kind):
            actual, fmt = Atom(), ctypes.c_int()
            n, after = ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            ok = x11.XGetWindowProperty(dpy, w, x11.XInternAtom(dpy, name, 0), 0, 1 << 24, 0,
                                        x11.XInternAtom(dpy, kind, 0), ctypes.byref(actual), ctypes.byref(fmt),
                                        ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
            if ok != 0 or not data.value:
                return fmt.value, 0, None
            return fmt.value, n.value, data

        fmt, n, data = prop(b"WM_CLASS", b"STRING")
        parts = ctypes.string_at(data, n).split(b"\0") if data else []
        print(" ".join(p.decode("utf-8", "replace") for p in parts if p))
        if data:
            x11.XFree(data)
        fmt, n, data = prop(b"_NET_WM_ICON", b"CARDINAL")
        if data:
            values = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))
            i = 0
            while i + 1 < n:
                width, height = values[i], values[i + 1]
                print("%dx%d" % (width, height))
                i += 2 + width * height
            x11.XFree(data)
    elif cmd == "pixel":
        print(pixel_of(dpy, int(sys.argv[2], 16), int(sys.argv[3]), int(sys.argv[4])))
    elif cmd == "ink":
        print(ink_of(dpy, int(sys.argv[2], 16), *[int(v) for v in sys.argv[3:7]]))
    elif cmd == "geometry":
        a = XWindowAttributes()
        x11.XGetWindowAttributes(dpy, int(sys.argv[2], 16), ctypes.byref(a))
        print("%dx%d+%d+%d" % (a.width, a.height, a.x, a.y))
    elif cmd == "resize":
        x11.XResizeWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_uint, ctypes.c_uint]
        x11.XResizeWindow(dpy, int(sys.argv[2], 16), int(sys.argv[3]), int(sys.argv[4]))
        x11.XSync(dpy, 0)
    elif cmd == "unfocus":
        x11.XSetInputFocus(dpy, 0, 0, 0)  # None, RevertToNone, CurrentTime
        x11.XSync(dpy, 0)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    x11.XCloseDisplay(dpy)
    return 0


if __name__ == "__main__":
    sys.exit(main())
