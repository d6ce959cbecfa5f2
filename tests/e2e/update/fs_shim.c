/* A preloaded library (LD_PRELOAD) through which the update test watches, stops
 * and plays a file system under the host, from outside:
 *
 *   FOLIAN_SHIM_WATCH        folders, ":"-separated: a call that changes a path
 *                            in one of them (creates, renames, links, removes,
 *                            touches) is a step; steps are numbered from 1
 *   FOLIAN_SHIM_LOG          file that each step is appended to, "<n> <call> <path>"
 *   FOLIAN_SHIM_STOP_AT      the step to act at, before the call runs (or after
 *                            it, with FOLIAN_SHIM_WHEN "after")
 *   FOLIAN_SHIM_ACTION       "kill": SIGKILL, as a crash or a power cut would;
 *                            "pause": write the step's line to the FIFO
 *                            FOLIAN_SHIM_SIGNAL, then wait until a writer has
 *                            opened and closed the FIFO FOLIAN_SHIM_RESUME
 *   FOLIAN_SHIM_NO_EXCHANGE  "1": renameat2 with RENAME_EXCHANGE fails with
 *                            EINVAL, as on NFS or FUSE
 *
 * Data written through a descriptor is not a step of its own: what the path
 * steps around it leave behind is what a stop there leaves.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static long step_counter;

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

/* The absolute form of a path given relative to dirfd (no normalisation: the
 * host's paths are already plain). */
static void absolute(int dirfd, const char *path, char *out, size_t size) {
  if (path == NULL) {
    out[0] = '\0';
    return;
  }
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX] = "";
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) base[0] = '\0';
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    base[n > 0 ? n : 0] = '\0';
  }
  snprintf(out, size, "%s/%s", base, path);
}

static int watched(const char *path) {
  const char *list = getenv("FOLIAN_SHIM_WATCH");
  if (list == NULL || *list == '\0' || path[0] == '\0') return 0;
  size_t plen = strlen(path);
  while (*list) {
    const char *end = strchr(list, ':');
    size_t len = end ? (size_t)(end - list) : strlen(list);
    if (len > 0 && plen >= len && strncmp(path, list, len) == 0 && (plen == len || path[len] == '/')) return 1;
    if (!end) break;
    list = end + 1;
  }
  return 0;
}

static void write_line(const char *file, int flags, const char *line) {
  int (*ropen)(const char *, int, ...) = real("open");
  int fd = ropen(file, flags | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, strlen(line));
  (void)ignored;
  close(fd);
}

static void act(const char *line) {
  const char *action = getenv("FOLIAN_SHIM_ACTION");
  if (action && strcmp(action, "pause") == 0) {
    const char *signal_fifo = getenv("FOLIAN_SHIM_SIGNAL");
    const char *resume_fifo = getenv("FOLIAN_SHIM_RESUME");
    if (signal_fifo) write_line(signal_fifo, O_WRONLY, line);
    if (resume_fifo) {
      int (*ropen)(const char *, int, ...) = real("open");
      int fd = ropen(resume_fifo, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[64];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
      }
    }
    return;
  }
  kill(getpid(), SIGKILL);
}

/* The step's line when the action waits until the call has run. */
static __thread char deferred[PATH_MAX + 64];

/* Called before every call that changes `path` (already absolute); true when
 * the action is to follow the call (see done()). */
static int step(const char *call, const char *path) {
  if (!watched(path)) return 0;
  long n = __atomic_add_fetch(&step_counter, 1, __ATOMIC_SEQ_CST);
  char line[PATH_MAX + 64];
  snprintf(line, sizeof line, "%ld %s %s\n", n, call, path);
  const char *log = getenv("FOLIAN_SHIM_LOG");
  if (log && *log) write_line(log, O_WRONLY | O_CREAT | O_APPEND, line);
  const char *stop = getenv("FOLIAN_SHIM_STOP_AT");
  if (stop == NULL || atol(stop) != n) return 0;
  const char *when = getenv("FOLIAN_SHIM_WHEN");
  if (when && strcmp(when, "after") == 0) {
    snprintf(deferred, sizeof deferred, "%s", line);
    return 1;
  }
  act(line);
  return 0;
}

static int step_at(const char *call, int dirfd, const char *path) {
  char abs[PATH_MAX * 2];
  absolute(dirfd, path, abs, sizeof abs);
  return step(call, abs);
}

/* After the call: the deferred action, keeping the call's errno. */
static void done(int later) {
  if (!later) return;
  int saved = errno;
  act(deferred);
  errno = saved;
}

static int creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

/* The mode argument of open and its kin, there only when they may create. */
#define MODE_ARGUMENT(flags, mode)    \
  mode_t mode = 0;                    \
  if (creates(flags)) {               \
    va_list ap;                       \
    va_start(ap, flags);              \
    mode = va_arg(ap, mode_t);        \
    va_end(ap);                       \
  }

/* An open that may create is a step. */
static int stepped_open(const char *name, const char *call, int at, int dirfd, const char *path, int flags,
                        mode_t mode) {
  int later = creates(flags) ? step_at(call, dirfd, path) : 0;
  int r = at ? ((int (*)(int, const char *, int, ...))real(name))(dirfd, path, flags, mode)
             : ((int (*)(const char *, int, ...))real(name))(path, flags, mode);
  done(later);
  return r;
}

int open(const char *path, int flags, ...) {
  MODE_ARGUMENT(flags, mode)
  return stepped_open("open", "open", 0, AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  MODE_ARGUMENT(flags, mode)
  return stepped_open("open64", "open", 0, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  MODE_ARGUMENT(flags, mode)
  return stepped_open("openat", "openat", 1, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  MODE_ARGUMENT(flags, mode)
  return stepped_open("openat64", "openat", 1, dirfd, path, flags, mode);
}

/* A call that changes `path` (relative to dirfd): the step before it, the
 * call, then the action the step deferred. A NULL path is no step. */
#define STEPPED(type, name, dirfd, path, params, args) \
  type name params {                                   \
    int later = step_at(#name, dirfd, path);           \
    type(*f) params = real(#name);                     \
    type r = f args;                                   \
    done(later);                                       \
    return r;                                          \
  }

STEPPED(int, mkdir, AT_FDCWD, path, (const char *path, mode_t mode), (path, mode))
STEPPED(int, mkdirat, dirfd, path, (int dirfd, const char *path, mode_t mode), (dirfd, path, mode))
STEPPED(char *, mkdtemp, AT_FDCWD, templ, (char *templ), (templ))
STEPPED(int, rename, AT_FDCWD, to, (const char *from, const char *to), (from, to))
STEPPED(int, renameat, tofd, to, (int fromfd, const char *from, int tofd, const char *to), (fromfd, from, tofd, to))
STEPPED(int, symlink, AT_FDCWD, path, (const char *target, const char *path), (target, path))
STEPPED(int, symlinkat, dirfd, path, (const char *target, int dirfd, const char *path), (target, dirfd, path))
STEPPED(int, link, AT_FDCWD, to, (const char *from, const char *to), (from, to))
STEPPED(int, linkat, tofd, to, (int fromfd, const char *from, int tofd, const char *to, int flags),
        (fromfd, from, tofd, to, flags))
STEPPED(int, unlink, AT_FDCWD, path, (const char *path), (path))
STEPPED(int, unlinkat, dirfd, path, (int dirfd, const char *path, int flags), (dirfd, path, flags))
STEPPED(int, rmdir, AT_FDCWD, path, (const char *path), (path))
STEPPED(int, remove, AT_FDCWD, path, (const char *path), (path))
STEPPED(int, utimensat, dirfd, path, (int dirfd, const char *path, const struct timespec times[2], int flags),
        (dirfd, path, times, flags))

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags) {
  const char *refuse = getenv("FOLIAN_SHIM_NO_EXCHANGE");
  if ((flags & RENAME_EXCHANGE) && refuse && strcmp(refuse, "1") == 0) {
    errno = EINVAL;
    return -1;
  }
  int later = step_at("renameat2", tofd, to);
  int (*f)(int, const char *, int, const char *, unsigned int) = real("renameat2");
  int r = f(fromfd, from, tofd, to, flags);
  done(later);
  return r;
}
