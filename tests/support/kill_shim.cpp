// Preloaded into a launcher process by the kill tests: counts every call that changes the file
// system (or writes to a file) and kills the process with SIGKILL just before call number
// MORVIK_KILL_AT. With MORVIK_KILL_COUNT_FILE the number of such calls is written there at exit;
// with MORVIK_KILL_NOTE the call that was about to run is written there before the kill; with
// MORVIK_KILL_TRACE every call is listed there ("{n} {call} {path}"), a write to the launcher's
// log with the start of its line, so a test can tell which step of a run each call belongs to.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

static long kill_at = -1;
static std::atomic<long> moments{0};
static char count_file[4096];
static char note_file[4096];
static int trace_fd = -1;

// An unset variable leaves the zeroed static buffer as it is, and an empty name later means that
// the file is not written.
static void copy_variable(const char* name, char* out, size_t size) {
  const char* value = getenv(name);
  if (value != NULL) snprintf(out, size, "%s", value);
}

__attribute__((constructor)) static void start(void) {
  const char* at = getenv("MORVIK_KILL_AT");
  if (at != NULL) kill_at = atol(at);
  copy_variable("MORVIK_KILL_COUNT_FILE", count_file, sizeof count_file);
  copy_variable("MORVIK_KILL_NOTE", note_file, sizeof note_file);
  if (const char* trace = getenv("MORVIK_KILL_TRACE"); trace != NULL) {
    trace_fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  }
  unsetenv("LD_PRELOAD");  // the programs the launcher starts are not counted
}

// Goes straight to the kernel: open() and write() would land in the wrappers below, which would
// count the shim's own output as moments.
static void write_text(const char* file, const char* text) {
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd < 0) return;
  (void)!syscall(SYS_write, fd, text, strlen(text));
  syscall(SYS_close, fd);
}

// Runs at a normal exit. SIGKILL skips it, so the total comes from a run that was not killed.
__attribute__((destructor)) static void finish(void) {
  if (count_file[0] == '\0') return;
  char text[64];
  snprintf(text, sizeof text, "%ld\n", moments.load());
  write_text(count_file, text);
}

static void moment(const char* what, const char* path, const void* data = NULL, size_t size = 0) {
  const long n = moments.fetch_add(1) + 1;
  if (trace_fd >= 0) {
    char line[8192];
    int length = snprintf(line, sizeof line, "%ld %s %s", n, what, path != NULL ? path : "");
    const size_t path_length = path != NULL ? strlen(path) : 0;
    if (data != NULL && path_length >= 11 && strcmp(path + path_length - 11, "install.log") == 0 && length > 0) {
      const size_t shown = size < 80 ? size : 80;
      length += snprintf(line + length, sizeof line - static_cast<size_t>(length), " %.*s", static_cast<int>(shown),
                         static_cast<const char*>(data));
    }
    if (length > 0 && static_cast<size_t>(length) < sizeof line - 1) {
      // One line per call: a log text holding a line break of its own ends the note there.
      for (int i = 0; i < length; ++i) {
        if (line[i] == '\n') line[i] = ' ';
      }
      line[length++] = '\n';
      (void)!syscall(SYS_write, trace_fd, line, static_cast<size_t>(length));
    }
  }
  if (n != kill_at) return;
  if (note_file[0] != '\0') {
    char text[8192];
    snprintf(text, sizeof text, "%s %s\n", what, path != NULL ? path : "");
    write_text(note_file, text);
  }
  syscall(SYS_kill, getpid(), SIGKILL);
}

// readlink does not terminate its result, hence the spare byte and the explicit '\0'. A failed
// lookup yields an empty string.
static char* fd_path(int fd, char* buffer, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = static_cast<ssize_t>(syscall(SYS_readlinkat, AT_FDCWD, link, buffer, size - 1));
  buffer[got > 0 ? got : 0] = '\0';
  return buffer;
}

// RTLD_NEXT finds the definition that follows this library in the search order, normally the one
// in libc. Calling the function by its plain name would enter the wrapper again without end.
#define NEXT(name) (reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)))

extern "C" {
// O_RDONLY is 0, so a plain read sets none of the first four bits and is not counted. __O_TMPFILE
// contains the O_DIRECTORY bit, so all its bits are compared; a simple & test would also match the
// opening of a directory.
#define WRITES(flags) (((flags) & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || ((flags)&__O_TMPFILE) == __O_TMPFILE)

// In each wrapper the moment comes before the real call, so a call that goes on to fail is counted
// too.
int rename(const char* from, const char* to) {
  moment("rename", to);
  return NEXT(rename)(from, to);
}
int renameat(int a, const char* from, int b, const char* to) {
  moment("rename", to);
  return NEXT(renameat)(a, from, b, to);
}
int renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
  moment("rename", to);
  return NEXT(renameat2)(a, from, b, to, flags);
}
int link(const char* from, const char* to) {
  moment("link", to);
  return NEXT(link)(from, to);
}
int linkat(int a, const char* from, int b, const char* to, int flags) {
  moment("link", to);
  return NEXT(linkat)(a, from, b, to, flags);
}
int symlink(const char* from, const char* to) {
  moment("symlink", to);
  return NEXT(symlink)(from, to);
}
int unlink(const char* path) {
  moment("unlink", path);
  return NEXT(unlink)(path);
}
int unlinkat(int fd, const char* path, int flags) {
  moment("unlink", path);
  return NEXT(unlinkat)(fd, path, flags);
}
int remove(const char* path) {
  moment("remove", path);
  return NEXT(remove)(path);
}
int rmdir(const char* path) {
  moment("rmdir", path);
  return NEXT(rmdir)(path);
}
int mkdir(const char* path, mode_t mode) {
  moment("mkdir", path);
  return NEXT(mkdir)(path, mode);
}
int mkdirat(int fd, const char* path, mode_t mode) {
  moment("mkdir", path);
  return NEXT(mkdirat)(fd, path, mode);
}

// Expects parameters called `flags` and `path` in the function that uses it. The mode argument
// exists only when a file may be created, and reading it otherwise would be undefined; the 0
// passed on in that case is ignored.
#define OPEN_BODY(real, ...)                                       \
  mode_t mode = 0;                                                 \
  if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) { \
    va_list args;                                                  \
    va_start(args, flags);                                         \
    mode = va_arg(args, mode_t);                                   \
    va_end(args);                                                  \
  }                                                                \
  if (WRITES(flags)) moment("open", path);                         \
  return NEXT(real)(__VA_ARGS__, flags, mode);

int open(const char* path, int flags, ...) { OPEN_BODY(open, path) }
int open64(const char* path, int flags, ...) { OPEN_BODY(open64, path) }
int openat(int fd, const char* path, int flags, ...) { OPEN_BODY(openat, fd, path) }
int openat64(int fd, const char* path, int flags, ...){OPEN_BODY(openat64, fd, path)}

ssize_t write(int fd, const void* data, size_t size) {
  if (fd > 2) {
    char path[4096];
    moment("write", fd_path(fd, path, sizeof path), data, size);
  }
  return NEXT(write)(fd, data, size);
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned flags) {
  char path[4096];
  moment("copy", fd_path(out, path, sizeof path));
  return NEXT(copy_file_range)(in, in_at, out, out_at, size, flags);
}
int ftruncate(int fd, off_t size) {
  char path[4096];
  moment("truncate", fd_path(fd, path, sizeof path));
  return NEXT(ftruncate)(fd, size);
}
int fsync(int fd) {
  char path[4096];
  moment("fsync", fd_path(fd, path, sizeof path));
  return NEXT(fsync)(fd);
}

}  // extern "C"
