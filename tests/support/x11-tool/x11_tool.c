/* Does to a top-level window what a window manager does for the user:
 *   x11-tool close "TITLE"   sends WM_DELETE_WINDOW (the title bar's close button)
 *   x11-tool state "TITLE"   prints "viewable", "unmapped" or "missing"
 *   x11-tool size  "TITLE"   prints the window's width and height
 *   x11-tool pings "TITLE" MS  pings the window (_NET_WM_PING) one ping after another
 *                            for MS milliseconds, or until SIGTERM or the window
 *                            goes, and prints how long its main loop took to
 *                            answer: "pings N median M p99 P max X" (ms)
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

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

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int cmp_double(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }
static int ignore_error(Display* d, XErrorEvent* e) { (void)d; (void)e; stop = 1; return 0; }

/* A window's toolkit answers _NET_WM_PING from its event loop by sending the
 * message on to the root window, so the answer's delay is the loop's. */
static int pings(Display* d, Window w, double duration_ms) {
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    static double got[1 << 20];
    int n = 0;
    signal(SIGTERM, on_term);
    XSetErrorHandler(ignore_error);
    const double end = now_ms() + duration_ms;
    for (long serial = 1; !stop && now_ms() < end && n < (int)(sizeof got / sizeof got[0]); serial++) {
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = (long)ping;
        ev.xclient.data.l[1] = serial;
        ev.xclient.data.l[2] = (long)w;
        const double t0 = now_ms();
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
        int answered = 0;
        while (!answered && !stop && now_ms() - t0 < 10000) {
            while (XPending(d)) {
                XEvent in;
                XNextEvent(d, &in);
                if (in.type == ClientMessage && (Atom)in.xclient.data.l[0] == ping && in.xclient.data.l[1] == serial)
                    answered = 1;
            }
            if (answered) break;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(d), &fds);
            struct timeval tv = {0, 20000};
            select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &tv);
        }
        if (!answered) {
            if (stop) break;
            fprintf(stderr, "no answer to ping %ld\n", serial);
            return 1;
        }
        got[n++] = now_ms() - t0;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    if (n == 0) return 1;
    qsort(got, (size_t)n, sizeof got[0], cmp_double);
    printf("pings %d median %.2f p99 %.2f max %.2f\n", n, got[n / 2], got[(int)(n * 0.99)], got[n - 1]);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "pings") == 0) {
        Display* d = XOpenDisplay(NULL);
        if (!d) return 2;
        Window w = find(d, DefaultRootWindow(d), argv[2]);
        if (!w) {
            fprintf(stderr, "no window titled %s\n", argv[2]);
            return 1;
        }
        return pings(d, w, atof(argv[3]));
    }
    if (argc != 3) {
        fprintf(stderr, "usage: x11-tool close|state|size TITLE, or x11-tool pings TITLE MS\n");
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
