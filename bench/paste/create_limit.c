// The file system's own ceiling for the spool's layout: N threads each create a paste file and a block file
// (1 KiB each) in ONE directory. With "wait" each also waits until a syncfs that began after both were written has
// ended (group commit, one flusher back to back; syncfs flushes the whole file system, so this is a floor, not a
// ceiling, on a shared disk); without it nothing waits for a flush: no durable writer of this layout can be faster.
// Prints pastes/s. Build: cc -O2 -pthread create_limit.c -o create-limit; run: ./create-limit DIR THREADS SECONDS [wait]
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *dir;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static long started, finished, made; // flush generations begun and ended; pastes made durable
static int stop, wait_flush;
static char body[1024];

static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }

static void *poster(void *arg) {
  long id = (long)arg, n = 0; char path[512];
  for (;;) {
    pthread_mutex_lock(&mu); int s = stop; pthread_mutex_unlock(&mu);
    if (s) break;
    for (int k = 0; k < 2; k++) {
      snprintf(path, sizeof path, "%s/%c%ld_%ld", dir, k ? 'b' : 'p', id, n);
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) { perror("open"); exit(1); }
      if (write(fd, body, sizeof body) != sizeof body) { perror("write"); exit(1); }
      close(fd);
    }
    pthread_mutex_lock(&mu);
    if (!wait_flush) { made++; pthread_mutex_unlock(&mu); n++; continue; }
    long need = started + 1; // a flush that begins after this point covers both files
    while (finished < need && !stop) pthread_cond_wait(&cv, &mu);
    if (finished >= need) made++;
    pthread_mutex_unlock(&mu);
    n++;
  }
  return NULL;
}

static void *flusher(void *arg) {
  (void)arg; int fd = open(dir, O_RDONLY | O_DIRECTORY);
  for (;;) {
    pthread_mutex_lock(&mu); if (stop) { pthread_mutex_unlock(&mu); break; } long g = ++started; pthread_mutex_unlock(&mu);
    syncfs(fd);
    pthread_mutex_lock(&mu); finished = g; pthread_cond_broadcast(&cv); pthread_mutex_unlock(&mu);
  }
  close(fd); return NULL;
}

int main(int argc, char **argv) {
  if (argc < 4) { fprintf(stderr, "usage: %s DIR THREADS SECONDS\n", argv[0]); return 2; }
  dir = argv[1]; int threads = atoi(argv[2]), seconds = atoi(argv[3]);
  wait_flush = argc > 4 && strcmp(argv[4], "wait") == 0;
  if (threads < 1 || threads > 256) { fprintf(stderr, "THREADS: 1 to 256\n"); return 2; }
  memset(body, 'x', sizeof body);
  pthread_t t[256], f;
  if (wait_flush) pthread_create(&f, NULL, flusher, NULL);
  double t0 = now();
  for (long i = 0; i < threads; i++) pthread_create(&t[i], NULL, poster, (void *)i);
  sleep(seconds);
  pthread_mutex_lock(&mu); stop = 1; long done = made; pthread_cond_broadcast(&cv); pthread_mutex_unlock(&mu);
  double secs = now() - t0;
  for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
  if (wait_flush) pthread_join(f, NULL);
  printf("%.0f pastes/s (two files each, one directory, %d threads, %s)\n", done / secs, threads,
         wait_flush ? "grouped syncfs" : "no flush");
  return 0;
}
