/* Does to a top-level window what a window manager does for the user:
 *   x11-tool close "TITLE"   sends WM_DELETE_WINDOW (the title bar's close button)
 *   x11-tool state "TITLE"   prints "viewable", "unmapped" or "missing"
 *   x11-tool size  "TITLE"   prints the window's width and height
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Window find(Display* d, Window w, const char* title) {
    char* name = NULL;
    if (XFetchName(d, w, &name) && name) {
        int same = strcmp(name, title) == 0;
        XFree(name);
        if (same) return w;
    }
    Window root, parent, *kids = NULL;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; i++) found = find(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: x11-tool close|state|size TITLE\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open display\n");
        return 2;
    }
    Window w = find(d, DefaultRootWindow(d), argv[2]);
    if (strcmp(argv[1], "state") == 0) {
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(d, w, &a)) puts("missing");
        else puts(a.map_state == IsViewable ? "viewable" : "unmapped");
        return 0;
    }
    if (!w) {
        fprintf(stderr, "no window titled %s\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "size") == 0) {
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        printf("%d %d\n", a.width, a.height);
        return 0;
    }
    if (strcmp(argv[1], "close") == 0) {
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
        XCloseDisplay(d);
        return 0;
    }
    fprintf(stderr, "unknown action %s\n", argv[1]);
    return 2;
}
