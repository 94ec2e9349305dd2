/* Times what the user sees: starts a program and watches the X screen until
 * its picture settles, then prints when the settled picture first appeared.
 *
 *   frame-probe [--settle MS] [--timeout MS] [--shot FILE.ppm] -- PROGRAM ARGS...
 *
 * A picture counts as settled when it has stayed the same for the settle time
 * and shows more than a blank window (at least kMinColours colours among the
 * sampled pixels), so an empty window waiting for its page does not count.
 * Prints one line "window=MS drawn=MS": the first change of the screen (the
 * window mapped), and the start of the last run of frames that match the
 * settled one (at most 0.5% of sampled pixels differ). Then ends the program
 * (SIGTERM to its process group). The program's output is discarded. A picture that never settles before the
 * time-out is an error (exit 2).
 *
 * The screen is grabbed when the X server reports damage to it (the DAMAGE
 * extension), each frame timed when its change was reported. Grabbing the
 * whole screen every few milliseconds instead would keep the X server busy
 * copying it, and the program's own drawing would wait behind those copies.
 * Without the extension the screen is polled every 2 ms. A grab goes through
 * shared memory (MIT-SHM) where the server offers it: sent over the socket,
 * each 5 MB picture held the server for long enough to delay the drawing of
 * the next frame, more so for a program that draws several frames.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kStep = 4, kMaxFrames = 20000, kMinColours = 8 };

typedef struct {
    double t;
    uint32_t* px;
} Frame;

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int width, height, cols, rows;

/* One picture in shared memory, grabbed into again and again; NULL when the
 * server does not offer it. */
static XImage* shared;
static XShmSegmentInfo segment;

static int attach_refused;

static int on_attach_error(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    attach_refused = 1;
    return 0;
}

static void share_pictures(Display* d) {
    if (!XShmQueryExtension(d)) return;
    const int s = DefaultScreen(d);
    XImage* img = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, NULL, &segment, width, height);
    if (!img) return;
    segment.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * height, IPC_CREAT | 0600);
    segment.shmaddr = segment.shmid < 0 ? (char*)-1 : shmat(segment.shmid, NULL, 0);
    int attached = 0;
    if (segment.shmaddr != (char*)-1) {
        img->data = segment.shmaddr;
        segment.readOnly = False;
        // A server on another machine cannot reach the segment and refuses it
        // with an error, which would otherwise end the probe.
        XErrorHandler before = XSetErrorHandler(on_attach_error);
        attached = XShmAttach(d, &segment) && (XSync(d, False), !attach_refused);
        XSetErrorHandler(before);
    }
    // Marked for removal once the server holds it: it goes when both sides let go, however the probe ends.
    if (segment.shmid >= 0) shmctl(segment.shmid, IPC_RMID, NULL);
    if (attached) {
        shared = img;
        return;
    }
    if (segment.shmaddr != (char*)-1) shmdt(segment.shmaddr);
    img->data = NULL;
    XDestroyImage(img);
}

static uint32_t* grab(Display* d, Window root, XImage** keep) {
    XImage* img;
    if (shared) {
        if (!XShmGetImage(d, root, shared, 0, 0, AllPlanes)) return NULL;
        img = shared;
    } else if (!(img = XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap))) {
        return NULL;
    }
    uint32_t* px = malloc(sizeof(uint32_t) * cols * rows);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) px[y * cols + x] = XGetPixel(img, x * kStep, y * kStep) & 0xffffff;
    // The shared picture is kept as it is and grabbed into again.
    if (img == shared) {
        if (keep) *keep = img;
    } else if (keep) {
        if (*keep) XDestroyImage(*keep);
        *keep = img;
    } else {
        XDestroyImage(img);
    }
    return px;
}

static double differing(const uint32_t* a, const uint32_t* b) {
    long n = (long)cols * rows, diff = 0;
    for (long i = 0; i < n; i++) diff += a[i] != b[i];
    return (double)diff / n;
}

static int has_content(const uint32_t* px) {
    uint32_t seen[kMinColours];
    int k = 0;
    for (long i = 0; i < (long)cols * rows && k < kMinColours; i++) {
        int j = 0;
        while (j < k && seen[j] != px[i]) j++;
        if (j == k) seen[k++] = px[i];
    }
    return k >= kMinColours;
}

/* Waits up to `ms` for damage to the screen; 1 when there was some (and it is
 * taken off the damage object, so the next drawing reports anew). */
static int wait_for_damage(Display* d, Damage damage, int damage_event, double ms) {
    const double until = now_ms() + ms;
    for (;;) {
        int seen = 0;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == damage_event + XDamageNotify) seen = 1;
        }
        if (seen) {
            XDamageSubtract(d, damage, None, None);
            XFlush(d);
            return 1;
        }
        const double left = until - now_ms();
        if (left <= 0) return 0;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(ConnectionNumber(d), &fds);
        struct timeval tv = {(time_t)(left / 1000), (suseconds_t)((long)left % 1000 * 1000)};
        select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &tv);
    }
}

static void write_ppm(const char* path, XImage* img) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            unsigned long p = XGetPixel(img, x, y);
            unsigned char rgb[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
}

int main(int argc, char** argv) {
    double settle = 2000, timeout = 60000;
    const char* shot = NULL;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (i + 1 >= argc) break;
        if (strcmp(argv[i], "--settle") == 0) settle = atof(argv[++i]);
        else if (strcmp(argv[i], "--timeout") == 0) timeout = atof(argv[++i]);
        else if (strcmp(argv[i], "--shot") == 0) shot = argv[++i];
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: frame-probe [--settle MS] [--timeout MS] [--shot FILE.ppm] -- PROGRAM ARGS...\n");
        return 1;
    }
    char** program = argv + i + 1;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "frame-probe: cannot open display\n");
        return 1;
    }
    Window root = DefaultRootWindow(d);
    width = DisplayWidth(d, DefaultScreen(d));
    height = DisplayHeight(d, DefaultScreen(d));
    cols = width / kStep;
    rows = height / kStep;

    share_pictures(d);

    int damage_event = 0, damage_error = 0;
    Damage damage = 0;
    if (XDamageQueryExtension(d, &damage_event, &damage_error)) {
        damage = XDamageCreate(d, root, XDamageReportNonEmpty);
        XSync(d, False);
    }

    static Frame frames[kMaxFrames];
    int n = 0;
    frames[n++] = (Frame){0, grab(d, root, NULL)};
    if (damage) XDamageSubtract(d, damage, None, None);
    const double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // The program's own output would mix with the figures.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(program[0], program);
        _exit(127);
    }
    setpgid(pid, pid);

    XImage* last = NULL;
    double stable_since = -1;
    int rc = 2;
    while (n < kMaxFrames) {
        int changed = 1;
        if (damage) changed = wait_for_damage(d, damage, damage_event, 20);
        else usleep(2000);
        const double t = now_ms() - t0;
        if (changed) {
            uint32_t* px = grab(d, root, shot ? &last : NULL);
            if (!px) break;
            const int same = memcmp(px, frames[n - 1].px, sizeof(uint32_t) * cols * rows) == 0;
            frames[n++] = (Frame){t, px};
            if (!same) stable_since = has_content(px) ? t : -1;
        }
        if (stable_since > 0 && t - stable_since >= settle) {
            rc = 0;
            break;
        }
        if (t > timeout) break;
        if (waitpid(pid, NULL, WNOHANG) == pid) {
            fprintf(stderr, "frame-probe: the program ended early\n");
            return 2;
        }
    }
    kill(-pid, SIGTERM);
    for (int k = 0; k < 500 && waitpid(pid, NULL, WNOHANG) == 0; k++) usleep(10000);
    kill(-pid, SIGKILL);
    waitpid(pid, NULL, 0);
    if (rc != 0) {
        fprintf(stderr, "frame-probe: the picture did not settle within %.0f ms\n", timeout);
        return rc;
    }

    const uint32_t* final = frames[n - 1].px;
    double window = -1, drawn = frames[n - 1].t;
    for (int k = 1; k < n; k++)
        if (window < 0 && differing(frames[k].px, frames[0].px) > 0) window = frames[k].t;
    for (int k = n - 1; k >= 1 && differing(frames[k].px, final) <= 0.005; k--) drawn = frames[k].t;
    if (shot && last) write_ppm(shot, last);
    printf("window=%.1f drawn=%.1f frames=%d\n", window, drawn, n);
    return 0;
}
