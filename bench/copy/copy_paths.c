// How fast bytes move between two cores of this machine by the two ways a
// message between processes on one host can go, so that the process
// group's choice between them can be judged here:
//   one copy:   the receiver reads them straight out of the sender's memory
//               (process_vm_readv), as the process group's offers do;
//   two copies: the sender copies fragments into shared memory while the
//               receiver copies the ones before out of it, as UCX's and
//               Open MPI's shared-memory transports do (here 4 fragments
//               of 128 KiB);
//   halves:     one copy made by both cores at once, the receiver reading
//               the first half out of the sender's memory while the sender
//               writes the second into the receiver's (process_vm_writev);
// and how far apart the two cores are: the round trip of a cache line
// between them. On virtual machines and on processors with several
// last-level caches (AMD's core complexes, multi-socket machines) that
// round trip differs by 4 times between pairs of cores, and with it which
// way is faster.
//
// usage: orbel_copy_paths [--cores A,B] [--sizes 65536,...] [--repeats N]
//                         [--round-trip-only]
// Sizes are bytes per message; each figure is the median over repeats of
// the mean over several messages, on buffers written before.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kFragment = 128 << 10, kFragments = 4, kMaxSizes = 32 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    fprintf(stderr, "orbel_copy_paths: cannot run on core %d: %s\n", core, strerror(errno));
    exit(2);
  }
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- round trip of a cache line -------------------------------------------

struct ping {
  _Alignas(64) _Atomic long there;
  _Alignas(64) _Atomic long back;
  int core;
  long count;
};

static void* answer(void* arg) {
  struct ping* p = arg;
  pin(p->core);
  for (long i = 1; i <= p->count; ++i) {
    while (atomic_load_explicit(&p->there, memory_order_acquire) != i) {
    }
    atomic_store_explicit(&p->back, i, memory_order_release);
  }
  return NULL;
}

static double round_trip_ns(int a, int b) {
  enum { kRounds = 5, kCount = 200000 };
  double figures[kRounds];
  for (int r = 0; r < kRounds; ++r) {
    struct ping p = {.core = b, .count = kCount};
    pthread_t thread;
    pin(a);
    if (pthread_create(&thread, NULL, answer, &p) != 0) {
      fprintf(stderr, "orbel_copy_paths: cannot start a thread\n");
      exit(2);
    }
    const double start = now();
    for (long i = 1; i <= kCount; ++i) {
      atomic_store_explicit(&p.there, i, memory_order_release);
      while (atomic_load_explicit(&p.back, memory_order_acquire) != i) {
      }
    }
    figures[r] = (now() - start) / kCount * 1e9;
    pthread_join(thread, NULL);
  }
  return median(figures, kRounds);
}

// --- the two ways of a message --------------------------------------------

// Shared between the receiver (this process, core A) and the sender (a
// child, core B).
struct shared {
  _Alignas(64) _Atomic uint64_t produced;  // fragments the sender wrote
  _Alignas(64) _Atomic uint64_t consumed;  // fragments the receiver took
  _Alignas(64) _Atomic int command;        // what the sender does next
  _Atomic int done;
  _Alignas(64) _Atomic long halves_asked;   // messages whose half the sender may write
  _Alignas(64) _Atomic long halves_written;
  pid_t sender, receiver;
  unsigned char* sender_buffer;    // in the sender's memory
  unsigned char* receiver_buffer;  // in the receiver's memory
  size_t size;
  long messages;
  unsigned char ring[kFragments][kFragment];
};

enum { kIdle, kServeTwoCopies, kServeHalves, kQuit };

static long messages_for(size_t size) {
  long n = (long)((256UL << 20) / size / 4);
  return n < 3 ? 3 : n > 2000 ? 2000 : n;
}

// The sender's side of `messages` messages of two copies each; `sequence`
// counts fragments over the whole run, as the receiver's does.
static void send_through_ring(struct shared* s, const unsigned char* from, uint64_t* sequence) {
  for (long m = 0; m < s->messages; ++m) {
    for (size_t offset = 0; offset < s->size; offset += kFragment, ++*sequence) {
      const size_t length = s->size - offset < kFragment ? s->size - offset : kFragment;
      while (*sequence - atomic_load_explicit(&s->consumed, memory_order_acquire) >= kFragments) {
      }
      memcpy(s->ring[*sequence % kFragments], from + offset, length);
      atomic_store_explicit(&s->produced, *sequence + 1, memory_order_release);
    }
  }
}

static void receive_through_ring(struct shared* s, unsigned char* to, uint64_t* sequence) {
  for (size_t offset = 0; offset < s->size; offset += kFragment, ++*sequence) {
    const size_t length = s->size - offset < kFragment ? s->size - offset : kFragment;
    while (atomic_load_explicit(&s->produced, memory_order_acquire) < *sequence + 1) {
    }
    memcpy(to + offset, s->ring[*sequence % kFragments], length);
    atomic_store_explicit(&s->consumed, *sequence + 1, memory_order_release);
  }
}

// The sender's side of `messages` messages of which it writes the second
// half into the receiver's memory; `asked` counts them over the run.
static void write_halves(struct shared* s, const unsigned char* from, long* asked) {
  const size_t half = s->size / 2;
  for (long m = 0; m < s->messages; ++m, ++*asked) {
    while (atomic_load_explicit(&s->halves_asked, memory_order_acquire) <= *asked) {
    }
    struct iovec local = {(void*)(from + half), s->size - half};
    struct iovec remote = {s->receiver_buffer + half, s->size - half};
    if (process_vm_writev(s->receiver, &local, 1, &remote, 1, 0) != (ssize_t)(s->size - half)) {
      fprintf(stderr, "orbel_copy_paths: process_vm_writev of %zu bytes to pid %d: %s\n",
              s->size - half, (int)s->receiver, strerror(errno));
      _exit(2);
    }
    atomic_store_explicit(&s->halves_written, *asked + 1, memory_order_release);
  }
}

static void sender_loop(struct shared* s, int core, size_t largest) {
  pin(core);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  unsigned char* buffer = aligned_alloc(4096, largest);
  memset(buffer, 7, largest);
  s->sender_buffer = buffer;
  uint64_t sequence = 0;
  long asked = 0;
  atomic_store(&s->done, 1);
  for (;;) {
    const int command = atomic_load_explicit(&s->command, memory_order_acquire);
    if (command == kQuit) _exit(0);
    if (command == kIdle) continue;
    if (command == kServeTwoCopies) send_through_ring(s, buffer, &sequence);
    if (command == kServeHalves) write_halves(s, buffer, &asked);
    atomic_store(&s->command, kIdle);
    atomic_store(&s->done, 1);
  }
}

static double one_copy_us(struct shared* s, unsigned char* to) {
  const double start = now();
  for (long m = 0; m < s->messages; ++m) {
    struct iovec local = {to, s->size}, remote = {s->sender_buffer, s->size};
    if (process_vm_readv(s->sender, &local, 1, &remote, 1, 0) != (ssize_t)s->size) {
      fprintf(stderr, "orbel_copy_paths: process_vm_readv of %zu bytes from pid %d: %s\n",
              s->size, (int)s->sender, strerror(errno));
      exit(2);
    }
  }
  return (now() - start) / (double)s->messages * 1e6;
}

static double halves_us(struct shared* s, unsigned char* to, long* asked) {
  const size_t half = s->size / 2;
  atomic_store(&s->done, 0);
  atomic_store_explicit(&s->command, kServeHalves, memory_order_release);
  const double start = now();
  for (long m = 0; m < s->messages; ++m, ++*asked) {
    atomic_store_explicit(&s->halves_asked, *asked + 1, memory_order_release);
    struct iovec local = {to, half}, remote = {s->sender_buffer, half};
    if (process_vm_readv(s->sender, &local, 1, &remote, 1, 0) != (ssize_t)half) {
      fprintf(stderr, "orbel_copy_paths: process_vm_readv of %zu bytes from pid %d: %s\n",
              half, (int)s->sender, strerror(errno));
      exit(2);
    }
    while (atomic_load_explicit(&s->halves_written, memory_order_acquire) < *asked + 1) {
    }
  }
  const double seconds = now() - start;
  while (!atomic_load(&s->done)) {
  }
  return seconds / (double)s->messages * 1e6;
}

static double two_copies_us(struct shared* s, unsigned char* to, uint64_t* sequence) {
  atomic_store(&s->done, 0);
  const double start = now();
  atomic_store_explicit(&s->command, kServeTwoCopies, memory_order_release);
  for (long m = 0; m < s->messages; ++m) receive_through_ring(s, to, sequence);
  const double seconds = now() - start;
  while (!atomic_load(&s->done)) {
  }
  return seconds / (double)s->messages * 1e6;
}

static int parse_sizes(const char* text, size_t* sizes) {
  int n = 0;
  for (const char* p = text; *p && n < kMaxSizes;) {
    char* end;
    const unsigned long long v = strtoull(p, &end, 10);
    if (end == p || v == 0) {
      fprintf(stderr, "orbel_copy_paths: bad size list \"%s\"\n", text);
      exit(2);
    }
    sizes[n++] = (size_t)v;
    p = *end == ',' ? end + 1 : end;
  }
  return n;
}

int main(int argc, char** argv) {
  int a = 0, b = 1, repeats = 5, round_trip_only = 0;
  size_t sizes[kMaxSizes];
  int count = parse_sizes("65536,262144,1048576,4194304,67108864", sizes);
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--cores") && i + 1 < argc) {
      if (sscanf(argv[++i], "%d,%d", &a, &b) != 2) {
        fprintf(stderr, "orbel_copy_paths: --cores takes A,B\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--sizes") && i + 1 < argc) {
      count = parse_sizes(argv[++i], sizes);
    } else if (!strcmp(argv[i], "--repeats") && i + 1 < argc) {
      repeats = atoi(argv[++i]);
      if (repeats < 1 || repeats > 99) repeats = 5;
    } else if (!strcmp(argv[i], "--round-trip-only")) {
      round_trip_only = 1;
    } else {
      fprintf(stderr,
              "usage: %s [--cores A,B] [--sizes 65536,...] [--repeats N] [--round-trip-only]\n",
              argv[0]);
      return 2;
    }
  }
  printf("# cores %d and %d: a cache line's round trip %.0f ns\n", a, b, round_trip_ns(a, b));
  if (round_trip_only) return 0;

  size_t largest = 0;
  for (int i = 0; i < count; ++i) largest = sizes[i] > largest ? sizes[i] : largest;
  struct shared* s = mmap(NULL, sizeof *s, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
  if (s == MAP_FAILED) {
    perror("orbel_copy_paths: mmap");
    return 2;
  }
  memset(s->ring, 0, sizeof s->ring);
  unsigned char* to = aligned_alloc(4096, largest);
  memset(to, 1, largest);
  s->receiver = getpid();
  s->receiver_buffer = to;
  const pid_t child = fork();
  if (child < 0) {
    perror("orbel_copy_paths: fork");
    return 2;
  }
  if (child == 0) sender_loop(s, b, largest);
  s->sender = child;
  // The sender writes into our memory: Yama's default lets only an
  // ancestor do that unless we name it.
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  pin(a);
  while (!atomic_load(&s->done)) {
  }

  printf("# size  one copy (us)  GB/s  two copies (us)  GB/s  halves (us)  GB/s"
         "  one/two  one/halves\n");
  uint64_t sequence = 0;
  long asked = 0;
  for (int i = 0; i < count; ++i) {
    s->size = sizes[i];
    s->messages = messages_for(sizes[i]);
    double one[99], two[99], halves[99];
    for (int r = 0; r < repeats; ++r) {
      // In turn, so that drift over the run falls on all alike.
      one[r] = one_copy_us(s, to);
      two[r] = two_copies_us(s, to, &sequence);
      halves[r] = halves_us(s, to, &asked);
    }
    const double o = median(one, repeats), t = median(two, repeats);
    const double h = median(halves, repeats);
    const double gb = (double)sizes[i] / 1e3;
    printf("%zu %.1f %.1f %.1f %.1f %.1f %.1f %.2f %.2f\n", sizes[i], o, gb / o, t, gb / t, h,
           gb / h, o / t, o / h);
  }
  atomic_store(&s->command, kQuit);
  waitpid(child, NULL, 0);
  return 0;
}
