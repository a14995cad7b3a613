// Micro-benchmarks of one status collection against this machine's real
// roots, without the sampling window's wait, and of writing the answer.
// The CPU column is this thread's time only: programs that a reading starts
// (lsb_release, df) are not in it, their wall time is.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "json/writer.hpp"
#include "stat/disk.hpp"
#include "stat/stat.hpp"
#include "sysreadings/host/host.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/host/platform.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace {

using namespace bv;

const sys::System& live() { return sys::liveSystem(); }

stat::FirstSamples firstOrDie() {
  auto first = stat::takeFirstSamples();
  if (!first) {
    std::fprintf(stderr, "first samples: %s\n", first.error().message.c_str());
    std::abort();
  }
  return std::move(first).value();
}

// The CPU counters must move between the samples, or the busy shares are
// 0/0 and the document can't be written. The counters of an idle virtual
// CPU can stand still for a while, so wait until every share is a number.
void letCountersMove(const stat::FirstSamples& first) {
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sys::CpuUsage usage = sys::computeCpuUsage(first.cpu, sys::ReadCpuTimes());
    bool finite = std::isfinite(usage.multi);
    for (double share : usage.single) finite = finite && std::isfinite(share);
    if (finite) return;
  }
}

// A whole document, or the reason there is none.
Result<json::Object> fullDocument(stat::FirstSamples first) {
  auto document = stat::collectAfterWindow(std::move(first), live());
  if (!document) return document.error();
  if (Status rest = stat::addHostAndDisks(*document, live()); !rest) return rest.error();
  return document;
}

// The answer as the status handler writes it; a non-finite number (counters
// that did not move) makes it fail.
Result<std::string> answerText(json::Object document) {
  json::Object envelope;
  envelope["data"] = std::move(document);
  envelope["success"] = true;
  try {
    return json::write(json::Value(std::move(envelope)));
  } catch (const json::UnsupportedValue& error) {
    return Error{error.what()};
  }
}

void BM_TakeFirstSamples(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(stat::takeFirstSamples());
}
BENCHMARK(BM_TakeFirstSamples);

void BM_CollectAfterWindow(benchmark::State& state) {
  const stat::FirstSamples first = firstOrDie();
  for (auto _ : state) benchmark::DoNotOptimize(stat::collectAfterWindow(first, live()));
}
BENCHMARK(BM_CollectAfterWindow);

void BM_AddHostAndDisks(benchmark::State& state) {
  for (auto _ : state) {
    json::Object document;
    benchmark::DoNotOptimize(stat::addHostAndDisks(document, live()));
  }
}
BENCHMARK(BM_AddHostAndDisks)->Unit(benchmark::kMicrosecond);

// The parts of addHostAndDisks, to see where its time goes.
void BM_DetectPlatform(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sys::DetectPlatform(live()));
}
BENCHMARK(BM_DetectPlatform)->Unit(benchmark::kMicrosecond);

void BM_ReadHostRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sys::ReadHostRecord(live()));
}
BENCHMARK(BM_ReadHostRecord)->Unit(benchmark::kMicrosecond);

void BM_CountProcesses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sys::CountProcesses());
}
BENCHMARK(BM_CountProcesses)->Unit(benchmark::kMicrosecond);

void BM_ProbeVirtualizationUncached(benchmark::State& state) {
  for (auto _ : state) {
    sys::resetVirtualizationCacheForTesting();
    benchmark::DoNotOptimize(sys::ProbeVirtualization());
  }
}
BENCHMARK(BM_ProbeVirtualizationUncached)->Unit(benchmark::kMicrosecond);

void BM_DiskAndPartitions(benchmark::State& state) {
  for (auto _ : state) {
    json::Object document;
    stat::getDiskData(document, live());
    stat::getAllPartitionsData(document, live());
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_DiskAndPartitions);

void BM_WriteStatusDocument(benchmark::State& state) {
  stat::FirstSamples first = firstOrDie();
  letCountersMove(first);
  auto document = fullDocument(std::move(first));
  if (!document) return state.SkipWithError(document.error().message.c_str());
  json::Object envelope;
  envelope["data"] = std::move(document).value();
  envelope["success"] = true;
  const json::Value answer(std::move(envelope));
  size_t bytes = 0;
  for (auto _ : state) {
    try {
      std::string text = json::write(answer);
      bytes = text.size();
      benchmark::DoNotOptimize(text);
    } catch (const json::UnsupportedValue& error) {
      return state.SkipWithError(error.what());
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteStatusDocument);

// Everything a status request does after its first samples, but speak HTTP.
void BM_FullCollectionAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    stat::FirstSamples first = firstOrDie();
    letCountersMove(first);
    state.ResumeTiming();
    auto document = fullDocument(std::move(first));
    if (!document) return state.SkipWithError(document.error().message.c_str());
    auto text = answerText(std::move(document).value());
    if (!text) return state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FullCollectionAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
