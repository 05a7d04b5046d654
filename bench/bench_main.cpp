// Main of the benchmark programs: runs the benchmarks in a machine root of the program's
// own, so that nothing of the user's root is touched.
#include <benchmark/benchmark.h>

#include "support/temp_root.h"

int main(int argc, char** argv) {
    vxtest::TempRoot root;
    if (!root.made()) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
