/* Open MPI peer of orbel_bench: the same rows, moving the same bytes between
 * the same ranks, through plain MPI calls. Launched by mpirun; rank 0 (and,
 * for the idle row, every waiting rank) appends JSON lines to --out. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mpi.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* Times barriers, point-to-point transfers, broadcast, gather, all-reduce, file syncs and idle
   waiting over MPI, and appends the figures as JSON lines. main parses the options into shared
   static state, opens the results file, then runs the row groups in a fixed order. Most rows pass
   a body function and its context to run_row, which times it through fenced and has rank 0 emit
   the result; the idle row does its own timing. Rows contain collective calls, so ranks must run
   the same rows with the same counts or they block each other. */
enum { MAX_SIZES = 16, TAG = 7, BLOCK = 4096 };
enum metric { PER_ITER, HALF_RTT, BANDWIDTH };

typedef struct {
  size_t size;
  int iters;
  int bandwidth;
} size_iters;

static struct {
  const char *out, *dir;
  int repeats, small_iters, fsync_iters, idle_ms;
  size_iters p2p[MAX_SIZES], coll[MAX_SIZES];
  int np2p, ncoll;
} opt = {NULL, NULL, 5, 1000, 50, 0, {{0, 0, 0}}, {{0, 0, 0}}, 0, 0};

static int rank, nranks, out_fd = -1;

/* Needs MPI_Init to have run, because it ends the job through MPI_Abort. Aborting the whole job
   keeps the other ranks from waiting forever in a barrier or collective that this rank will not
   reach. */
static void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "bench_mpi rank %d: ", rank);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  MPI_Abort(MPI_COMM_WORLD, 1);
  exit(1);
}

/* Old contents are dropped, not copied, so this suits only buffers that are about to be
   overwritten. With a capacity of 4096, a need of 1024 returns the same block, while 8192 frees it
   and allocates anew; callers must store the returned pointer. */
static void *grow(void *p, size_t *cap, size_t need) {
  if (need <= *cap) return p;
  free(p);
  p = malloc(need);
  if (!p) die("out of memory for %zu bytes", need);
  *cap = need;
  return p;
}

static void write_line(const char *line) {
  size_t n = strlen(line);
  /* The line goes out in a single write on an O_APPEND descriptor, because in the idle row several
     ranks add to the same file; a short write counts as failure. */
  if (write(out_fd, line, n) != (ssize_t)n) die("cannot write results: %s", strerror(errno));
}

static void emit(const char *key, enum metric m, size_t size, int iters, int repeat,
                 double secs) {
  /* 1000 iterations in 0.01 s give 10 us per iteration, or 5 us as HALF_RTT, since a ping-pong
     iteration crosses twice. For BANDWIDTH, 1000 messages of 1000000 bytes in 0.5 s give 2 GB/s,
     with 1 GB taken as 1e9 bytes. */
  double v = m == BANDWIDTH ? (double)size * iters / secs / 1e9
                            : secs / iters * 1e6 / (m == HALF_RTT ? 2 : 1);
  char line[512];
  snprintf(line, sizeof line,
           "{\"peer\":\"mpi\",\"ranks\":%d,\"key\":\"%s\",\"unit\":\"%s\",\"size\":%zu,"
           "\"iters\":%d,\"repeat\":%d,\"value\":%.6g}\n",
           nranks, key, m == BANDWIDTH ? "GB/s" : "us", size, iters, repeat, v);
  write_line(line);
}

/* ---- rows: every one is timed on rank 0 between two MPI_Barrier calls ---- */

typedef void (*body_fn)(void *);

static double fenced(int iters, body_fn body, void *ctx) {
  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();
  for (int i = 0; i < iters; ++i) body(ctx);
  /* Rank 0 can finish its own part early, for example when its sends are buffered, so the clock
     stops only after every rank has arrived here. */
  MPI_Barrier(MPI_COMM_WORLD);
  return MPI_Wtime() - t0;
}

static void run_row(const char *key, enum metric m, size_t size, int iters, body_fn body,
                    void *ctx) {
  /* Untimed warm-up with a tenth of the iterations, at least one: 1000 gives 100, and 5 gives 1.
     It lets connections and buffers settle before the first repeat is recorded. */
  fenced(iters / 10 > 0 ? iters / 10 : 1, body, ctx);
  for (int r = 0; r < opt.repeats; ++r) {
    double s = fenced(iters, body, ctx);
    if (rank == 0) emit(key, m, size, iters, r, s);
  }
}

static void barrier_body(void *ctx) {
  (void)ctx;
  MPI_Barrier(MPI_COMM_WORLD);
}

typedef struct {
  unsigned char *buf;
  int n;
} p2p_ctx;

/* Rank 0 sends first while rank 1 receives first, so the blocking calls pair up even when MPI_Send
   waits for its receiver. Ranks from 2 up do nothing here and only take part in the barriers of
   fenced. */
static void pingpong_body(void *ctx) {
  p2p_ctx *c = ctx;
  if (rank == 0) {
    MPI_Send(c->buf, c->n, MPI_BYTE, 1, TAG, MPI_COMM_WORLD);
    MPI_Recv(c->buf, c->n, MPI_BYTE, 1, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  } else if (rank == 1) {
    MPI_Recv(c->buf, c->n, MPI_BYTE, 0, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Send(c->buf, c->n, MPI_BYTE, 0, TAG, MPI_COMM_WORLD);
  }
}

/* No reply per message: the closing barrier in fenced is what makes the time include rank 1's last
   receive. */
static void stream_body(void *ctx) {
  p2p_ctx *c = ctx;
  if (rank == 0) MPI_Send(c->buf, c->n, MPI_BYTE, 1, TAG, MPI_COMM_WORLD);
  else if (rank == 1) MPI_Recv(c->buf, c->n, MPI_BYTE, 0, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

static void p2p_rows(void) {
  for (int i = 0; i < opt.np2p; ++i) {
    size_iters s = opt.p2p[i];
    /* The narrowing to int holds because parse_list rejects sizes above INT_MAX; it also rejects
       0, which keeps the size - 1 index below in range. */
    p2p_ctx c = {malloc(s.size), (int)s.size};
    if (!c.buf) die("out of memory");
    memset(c.buf, rank + 1, s.size);
    pingpong_body(&c); /* one checked round trip, untimed */
    /* Rank 0 filled its buffer with 1 and rank 1 with 2. After the round trip both must hold 1, so
       a 2 on rank 1 means that nothing arrived. */
    if (rank < 2 && c.buf[s.size - 1] != 1) die("p2p %zu: wrong bytes", s.size);
    char key[64];
    snprintf(key, sizeof key, "p2p.%zu", s.size);
    if (s.bandwidth) run_row(key, BANDWIDTH, s.size, s.iters, stream_body, &c);
    else run_row(key, HALF_RTT, s.size, s.iters, pingpong_body, &c);
    free(c.buf);
  }
}

/* Bytes of a length only the root knows: the size first, then the payload,
 * into a buffer each receiver keeps across calls. */
typedef struct {
  unsigned char *payload, *buf;
  size_t size, cap;
} bcast_ctx;

static void bcast_body(void *ctx) {
  bcast_ctx *c = ctx;
  uint64_t n = c->size;
  /* On receivers this overwrites n with the root's value, so every rank passes the same count to
     the second broadcast and reaches the same verdict on the limit. */
  MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  if (n > INT_MAX) die("broadcast of %llu bytes is beyond one MPI_Bcast", (unsigned long long)n);
  unsigned char *dst = c->payload;
  /* The root sends straight from payload and its buf stays NULL, which free accepts later. */
  if (rank != 0) dst = c->buf = grow(c->buf, &c->cap, n);
  MPI_Bcast(dst, (int)n, MPI_BYTE, 0, MPI_COMM_WORLD);
}

/* Variable-length gather: every rank's size to the root, then MPI_Gatherv
 * into one buffer the root keeps across calls. */
typedef struct {
  unsigned char *mine, *all;
  size_t size, cap;
  uint64_t *sizes;
  int *counts, *displs;
} gather_ctx;

static void gather_body(void *ctx) {
  gather_ctx *c = ctx;
  uint64_t n = c->size;
  MPI_Gather(&n, 1, MPI_UINT64_T, c->sizes, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    size_t total = 0;
    for (int r = 0; r < nranks; ++r) {
      /* Checked before the casts, as MPI_Gatherv takes int counts and displacements. Three ranks
         with 100 bytes each give counts 100, 100, 100, displacements 0, 100, 200 and a total of
         300. */
      if (total + c->sizes[r] > INT_MAX) die("gather beyond one MPI_Gatherv");
      c->counts[r] = (int)c->sizes[r];
      c->displs[r] = (int)total;
      total += c->sizes[r];
    }
    c->all = grow(c->all, &c->cap, total);
  }
  /* MPI reads the receive arguments only at the root, so the other ranks may pass a NULL buffer
     and unfilled arrays. */
  MPI_Gatherv(c->mine, (int)n, MPI_BYTE, c->all, c->counts, c->displs, MPI_BYTE, 0,
              MPI_COMM_WORLD);
}

static void collective_rows(void) {
  char key[64];
  for (int i = 0; i < opt.ncoll; ++i) {
    size_iters s = opt.coll[i];
    bcast_ctx c = {malloc(s.size), NULL, s.size, 0};
    if (!c.payload) die("out of memory");
    memset(c.payload, 0x5a, s.size);
    bcast_body(&c);
    if (rank != 0 && c.buf[s.size - 1] != 0x5a) die("bcast %zu: wrong bytes", s.size);
    snprintf(key, sizeof key, "bcast.%zu", s.size);
    run_row(key, PER_ITER, s.size, s.iters, bcast_body, &c);
    free(c.payload);
    free(c.buf);
  }
  for (int i = 0; i < opt.ncoll; ++i) {
    size_iters s = opt.coll[i];
    gather_ctx c = {malloc(s.size), NULL, s.size, 0, malloc(nranks * sizeof(uint64_t)),
                    malloc(nranks * sizeof(int)), malloc(nranks * sizeof(int))};
    if (!c.mine || !c.sizes || !c.counts || !c.displs) die("out of memory");
    memset(c.mine, rank + 1, s.size);
    gather_body(&c);
    /* Parts lie in rank order and have equal size here, so rank r's first byte is at r * size and
       carries its fill value r + 1. */
    if (rank == 0)
      for (int r = 0; r < nranks; ++r)
        if (c.all[r * s.size] != r + 1) die("gather %zu: wrong bytes from %d", s.size, r);
    snprintf(key, sizeof key, "gather.%zu", s.size);
    run_row(key, PER_ITER, s.size, s.iters, gather_body, &c);
    free(c.mine);
    free(c.all);
    free(c.sizes);
    free(c.counts);
    free(c.displs);
  }
}

/* The sum is fed back as the next input, so the start value matters: with 4 ranks, ones would grow
   to 4, 16, 64 and so on. */
static void allreduce_body(void *ctx) {
  int64_t *v = ctx, sum = 0;
  MPI_Allreduce(v, &sum, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  *v = sum;
}

/* ---- files: an agreed sync (fsync + an 8-byte SUM of the failure flag) and
 * a bare fsync, each after rewriting one 4 KiB block of the rank's file ---- */

typedef struct {
  int fd;
  unsigned char block[BLOCK];
} file_ctx;

static void rewrite(file_ctx *c) {
  if (pwrite(c->fd, c->block, BLOCK, 0) != BLOCK) die("pwrite: %s", strerror(errno));
}

static void agreed_sync_body(void *ctx) {
  file_ctx *c = ctx;
  rewrite(c);
  int64_t failed = fsync(c->fd) != 0, any = 0;
  /* Reached even when the local fsync failed, so no rank is left waiting. Each rank adds 0 or 1,
     so every rank learns the same number of failures. */
  MPI_Allreduce(&failed, &any, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (any) die("fsync failed on %lld ranks", (long long)any);
}

static void bare_fsync_body(void *ctx) {
  file_ctx *c = ctx;
  rewrite(c);
  if (fsync(c->fd) != 0) die("fsync: %s", strerror(errno));
}

static void file_rows(void) {
  static file_ctx c;
  char path[4096];
  snprintf(path, sizeof path, "%s/mpi.%d", opt.dir, rank);
  c.fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (c.fd < 0) die("open %s: %s", path, strerror(errno));
  memset(c.block, rank, BLOCK);
  run_row("sync.agreed", PER_ITER, BLOCK, opt.fsync_iters, agreed_sync_body, &c);
  run_row("sync.fsync", PER_ITER, BLOCK, opt.fsync_iters, bare_fsync_body, &c);
  close(c.fd);
}

static double cpu_ms(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
         u.ru_stime.tv_usec / 1e3;
}

static void idle_row(void) {
  if (opt.idle_ms <= 0) return;
  for (int r = 0; r < opt.repeats; ++r) {
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
      /* Split so that the nanosecond part stays below one second: 1500 ms becomes 1 s and
         500000000 ns. */
      struct timespec ts = {opt.idle_ms / 1000, (long)(opt.idle_ms % 1000) * 1000000L};
      nanosleep(&ts, NULL);
      MPI_Barrier(MPI_COMM_WORLD);
      continue;
    }
    /* Sampled just before entering the barrier that rank 0 joins only after its sleep, so the
       differences cover the wait itself. */
    double c0 = cpu_ms(), t0 = MPI_Wtime();
    MPI_Barrier(MPI_COMM_WORLD);
    double wall = (MPI_Wtime() - t0) * 1e3;
    char line[256];
    snprintf(line, sizeof line,
             "{\"peer\":\"mpi\",\"ranks\":%d,\"key\":\"idle\",\"rank\":%d,\"repeat\":%d,"
             "\"cpu_ms\":%.6g,\"wall_ms\":%.6g}\n",
             nranks, rank, r, cpu_ms() - c0, wall);
    write_line(line);
  }
}

/* ---- options: the plan scripts/bench gives every peer ---- */

static int parse_list(char *text, size_iters *out) {
  int n = 0;
  char *save = NULL;
  for (char *item = strtok_r(text, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
    if (n == MAX_SIZES) die("too many sizes");
    char mode[8] = "lat";
    if (sscanf(item, "%zu:%d:%7s", &out[n].size, &out[n].iters, mode) < 2 ||
        out[n].size == 0 || out[n].size > INT_MAX || out[n].iters <= 0)
      die("bad size list item '%s'", item);
    out[n].bandwidth = strcmp(mode, "bw") == 0;
    ++n;
  }
  return n;
}

static void parse_options(int argc, char **argv) {
  /* Steps over flag and value pairs, leaving out a last flag without a value; the parity check on
     argc then rejects it. --ranks and --timeout are accepted but have no effect here. */
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *f = argv[i];
    char *v = argv[i + 1];
    if (!strcmp(f, "--out")) opt.out = v;
    else if (!strcmp(f, "--dir")) opt.dir = v;
    else if (!strcmp(f, "--repeats")) opt.repeats = atoi(v);
    else if (!strcmp(f, "--p2p")) opt.np2p = parse_list(v, opt.p2p);
    else if (!strcmp(f, "--coll")) opt.ncoll = parse_list(v, opt.coll);
    else if (!strcmp(f, "--small-iters")) opt.small_iters = atoi(v);
    else if (!strcmp(f, "--fsync-iters")) opt.fsync_iters = atoi(v);
    else if (!strcmp(f, "--idle-ms")) opt.idle_ms = atoi(v);
    else if (strcmp(f, "--ranks") && strcmp(f, "--timeout")) die("unknown option %s", f);
  }
  if (argc % 2 == 0) die("every option takes one value");
  if (!opt.out || !opt.dir) die("--out and --dir are required");
  if (opt.repeats < 1 || opt.small_iters < 1 || opt.fsync_iters < 1)
    die("repeats and iteration counts must be >= 1");
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &nranks);
  parse_options(argc, argv);
  /* The point-to-point rows address rank 1 directly. */
  if (nranks < 2) die("needs at least 2 ranks");
  out_fd = open(opt.out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) die("cannot open %s: %s", opt.out, strerror(errno));

  run_row("barrier", PER_ITER, 0, opt.small_iters, barrier_body, NULL);
  p2p_rows();
  collective_rows();
  int64_t one = 1, sum = 0, zero = 0; /* zeros stay zeros, like a failure flag */
  MPI_Allreduce(&one, &sum, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (sum != nranks) die("allreduce: wrong sum");
  run_row("allreduce.8", PER_ITER, 8, opt.small_iters, allreduce_body, &zero);
  file_rows();
  idle_row();

  close(out_fd);
  MPI_Finalize();
  return 0;
}
