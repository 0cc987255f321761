// Shared main of the benchmark programs: runs the registered benchmarks with the usual console
// table, then prints one JSON line {"benchmarks": [{"name", "real_time_ns", "cpu_time_ns",
// "iterations", counters...}]} so scripts can read the figures from the last line.
#include <benchmark/benchmark.h>

#include <iostream>

#include "quillsong/common/json.h"

namespace {

class JsonLineReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            quillsong::Json entry;
            entry["name"] = run.benchmark_name();
            // The adjusted times are in the run's own unit; report nanoseconds.
            const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            entry["real_time_ns"] = run.GetAdjustedRealTime() * to_ns;
            entry["cpu_time_ns"] = run.GetAdjustedCPUTime() * to_ns;
            entry["iterations"] = run.iterations;
            for (const auto& [name, counter] : run.counters) {
                entry[name] = counter.value;
            }
            figures_.push_back(entry);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        quillsong::Json line;
        line["benchmarks"] = figures_;
        std::cout << line.dump() << std::endl;
    }

  private:
    quillsong::Json figures_ = quillsong::Json::array();
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    JsonLineReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
