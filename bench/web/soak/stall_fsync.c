// Preloaded into the soak's server with STALL_EVERY set: a disk that stalls now and then. Every
// STALL_EVERY seconds, the first fsync or fdatasync takes STALL_MS longer, as a flush held up by
// a busy shared disk does, so that runs of two builds meet the same stalls.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void MaybeStall(void) {
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  static double last = 0;
  const char* every = getenv("STALL_EVERY");
  const char* ms = getenv("STALL_MS");
  const double gap = every ? atof(every) : 20;
  pthread_mutex_lock(&mu);
  const double t = Now();
  if (last == 0) last = t;
  const int stall = t - last >= gap;
  if (stall) last = t;
  pthread_mutex_unlock(&mu);
  if (stall) usleep((useconds_t)(ms ? atoi(ms) : 300) * 1000);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  MaybeStall();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  MaybeStall();
  return real(fd);
}
