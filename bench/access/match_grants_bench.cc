// The access check runs for every call of the page. Reference: a plain
// std::unordered_map lookup of the same key, measured in the same run; the
// report prints each check's cost as a multiple of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "config/access/authority.h"

namespace {

using folian::access::AccessAuthority;
using folian::access::CallOrigin;

const AccessAuthority& authority() {
  static const AccessAuthority a = std::move(folian::access::build_access_authority()).value();
  return a;
}

// The busiest key (five pairs of grants) and a typical one.
const std::string kMkdir = "plugin:fs|mkdir";
const std::string kTitle = "plugin:window|title";

void BM_ReferenceUnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::string, int> keys;
  for (const auto& [key, grants] : authority().tables().allow) keys.emplace(key, static_cast<int>(grants.size()));
  const std::string& key = state.range(0) == 0 ? kTitle : kMkdir;
  for (auto _ : state) {
    auto it = keys.find(key);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_ReferenceUnorderedMapLookup)->Arg(0)->Arg(1);

void BM_MatchGrantsRemote(benchmark::State& state) {
  auto origin = folian::access::decide_call_origin("http://localhost:1420/index.html");
  const std::string& key = state.range(0) == 0 ? kTitle : kMkdir;
  for (auto _ : state) {
    auto grants = authority().match_grants(key, "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_MatchGrantsRemote)->Arg(0)->Arg(1);

void BM_MatchGrantsLocal(benchmark::State& state) {
  auto origin = folian::access::decide_call_origin("folian://localhost/index.html");
  const std::string& key = state.range(0) == 0 ? kTitle : kMkdir;
  for (auto _ : state) {
    auto grants = authority().match_grants(key, "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_MatchGrantsLocal)->Arg(0)->Arg(1);

// Deciding the origin parses the page URL once per call; shown apart.
void BM_DecideCallOrigin(benchmark::State& state) {
  for (auto _ : state) {
    auto origin = folian::access::decide_call_origin("http://localhost:1420/index.html");
    benchmark::DoNotOptimize(origin);
  }
}
BENCHMARK(BM_DecideCallOrigin);

// Prints each check as a ratio to the reference lookup of the same key.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* arg : {"0", "1"}) {
      double ref = times_[std::string("BM_ReferenceUnorderedMapLookup/") + arg];
      for (const char* b : {"BM_MatchGrantsRemote/", "BM_MatchGrantsLocal/"}) {
        double t = times_[std::string(b) + arg];
        if (ref > 0)
          std::printf("%s%s (%s): %.1f ns = %.1fx the unordered_map lookup\n", b, arg,
                      arg[0] == '0' ? "plugin:window|title, 1 pair" : "plugin:fs|mkdir, 5 pairs", t, t / ref);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
