/* Open MPI peer of bench/python/backend_collectives.py: the MPI call that
 * matches each torch.distributed collective, with the same buffer sizes and
 * counts of calls. Prints "op size seconds" per row from rank 0 (the median
 * over repeats of the mean per call, timed between barriers).
 *
 * usage: mpirun -np N collectives_mpi SIZES REPEATS SMOKE
 *   SIZES: comma-separated bytes, REPEATS: repeats per row, SMOKE: 1 for
 *   three calls per row. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxRepeats = 64 };

static int rank, world;

static long iterations(long size, int smoke) {
  if (smoke) return 3;
  long n = (256L << 20) / (size > 0 ? size : 1) / 8;
  if (n > 2000) n = 2000;
  return n < 3 ? 3 : n;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* One call of `op` on buffers of `size` bytes in all. */
/* Zeroed bytes on pages of their own. A page fresh from calloc maps the
   kernel's one zero page until it is written, and a peer that reads such a
   buffer copies that one page out of cache: every page is written first,
   as the other columns' tensors are. */
static char* written_zeros(size_t bytes) {
  char* p = calloc(bytes, 1);
  for (size_t i = 0; p != NULL && i < bytes; i += 4096) ((volatile char*)p)[i] = 0;
  return p;
}

static void call(const char* op, long size, char* a, char* b) {
  long part = size / world > 0 ? size / world : 1;
  int floats = (int)(size / 4 > 0 ? size / 4 : 1);
  int part_floats = (int)(size / 4 / world > 0 ? size / 4 / world : 1);
  if (!strcmp(op, "broadcast")) {
    MPI_Bcast(a, (int)size, MPI_BYTE, 0, MPI_COMM_WORLD);
  } else if (!strcmp(op, "all_reduce")) {
    MPI_Allreduce(MPI_IN_PLACE, a, floats, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
  } else if (!strcmp(op, "all_gather")) {
    MPI_Allgather(a, (int)part, MPI_BYTE, b, (int)part, MPI_BYTE, MPI_COMM_WORLD);
  } else if (!strcmp(op, "reduce_scatter")) {
    MPI_Reduce_scatter_block(a, b, part_floats, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
  } else if (!strcmp(op, "all_to_all")) {
    MPI_Alltoall(a, (int)part, MPI_BYTE, b, (int)part, MPI_BYTE, MPI_COMM_WORLD);
  } else if (!strcmp(op, "gather")) {
    MPI_Gather(a, (int)part, MPI_BYTE, b, (int)part, MPI_BYTE, 0, MPI_COMM_WORLD);
  } else if (!strcmp(op, "scatter")) {
    MPI_Scatter(a, (int)part, MPI_BYTE, b, (int)part, MPI_BYTE, 0, MPI_COMM_WORLD);
  } else {
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &world);
  if (argc != 4) {
    if (rank == 0) fprintf(stderr, "usage: %s SIZES REPEATS SMOKE\n", argv[0]);
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  long sizes[16];
  int nsizes = 0;
  for (char* s = strtok(argv[1], ","); s && nsizes < 16; s = strtok(NULL, ",")) {
    sizes[nsizes++] = atol(s);
  }
  int repeats = atoi(argv[2]);
  if (repeats < 1 || repeats > kMaxRepeats) repeats = 1;
  const int smoke = atoi(argv[3]);
  long largest = 8;
  for (int i = 0; i < nsizes; ++i) largest = sizes[i] > largest ? sizes[i] : largest;
  /* Room for every call's input and output, with a float's slack. */
  char* a = written_zeros((size_t)largest + 64);
  char* b = written_zeros((size_t)largest + 64);

  const char* ops[] = {"broadcast", "all_reduce", "all_gather", "reduce_scatter",
                       "all_to_all", "gather", "scatter", "barrier"};
  for (size_t o = 0; o < sizeof ops / sizeof *ops; ++o) {
    const int is_barrier = !strcmp(ops[o], "barrier");
    for (int i = 0; i < (is_barrier ? 1 : nsizes); ++i) {
      const long size = is_barrier ? 0 : sizes[i];
      const long iters = iterations(size, smoke);
      double times[kMaxRepeats];
      for (int r = 0; r < repeats; ++r) {
        call(ops[o], size, a, b);
        MPI_Barrier(MPI_COMM_WORLD);
        double start = MPI_Wtime();
        for (long k = 0; k < iters; ++k) call(ops[o], size, a, b);
        MPI_Barrier(MPI_COMM_WORLD);
        times[r] = (MPI_Wtime() - start) / (double)iters;
      }
      qsort(times, (size_t)repeats, sizeof(double), compare);
      if (rank == 0) printf("%s %ld %.9f\n", ops[o], size, times[repeats / 2]);
    }
  }
  free(a);
  free(b);
  MPI_Finalize();
  return 0;
}
