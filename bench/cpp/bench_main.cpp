// Google Benchmark entry for the core kernels; each kernel's benchmarks live in their own file.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
