#include "api/connection_crowd.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bv::api {

struct HeapTrimmer::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;   // guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::atomic<std::size_t> trims{0};
  std::thread thread;

  void request() {
    {
      std::lock_guard lock(mutex);
      wanted = true;
    }
    wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return wanted || stopping; });
      if (stopping) return;
      wanted = false;
      lock.unlock();
      ::malloc_trim(0);
      trims.fetch_add(1);
      lock.lock();
      // The interval: requests made meanwhile wait for its end, as one.
      if (wake.wait_for(lock, kInterval, [this] { return stopping; })) return;
    }
  }
};

namespace {

// Below this many connections at once the heap stays small anyway.
constexpr std::size_t kCrowd = 64;

std::atomic<std::size_t> openConnections{0};
std::atomic<std::size_t> peakSinceTrim{0};
std::atomic<bool> crowdSinceQuiet{false};
std::atomic<HeapTrimmer::State*> activeTrimmer{nullptr};

void trim() {
  if (HeapTrimmer::State* trimmer = activeTrimmer.load()) {
    trimmer->request();
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace

bool crowdHasGone(std::size_t open, std::size_t peak) { return peak >= kCrowd && open <= peak / 4; }

ConnectionMark::ConnectionMark() {
  std::size_t open = openConnections.fetch_add(1) + 1;
  std::size_t peak = peakSinceTrim.load();
  while (open > peak && !peakSinceTrim.compare_exchange_weak(peak, open)) {
  }
  if (open >= kCrowd && !crowdSinceQuiet.load()) crowdSinceQuiet = true;
}

ConnectionMark::~ConnectionMark() {
  std::size_t open = openConnections.fetch_sub(1) - 1;
  std::size_t peak = peakSinceTrim.load();
  // Only the thread that moves the peak down trims; the next, smaller crowd
  // is then measured from here.
  if (crowdHasGone(open, peak) && peakSinceTrim.compare_exchange_strong(peak, open)) trim();
  // The steps above stop below a crowd; what the last connections of one
  // held is given back once all have gone.
  if (open == 0 && crowdSinceQuiet.exchange(false)) trim();
}

HeapTrimmer::HeapTrimmer() : state_(new State) {
  state_->thread = std::thread([state = state_] { state->run(); });
  activeTrimmer.store(state_);
}

HeapTrimmer::~HeapTrimmer() {
  activeTrimmer.store(nullptr);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
  delete state_;
}

std::size_t HeapTrimmer::trims() const { return state_->trims.load(); }

}  // namespace bv::api
