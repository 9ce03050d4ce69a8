// Hashing the entries of a walk on a pool of worker threads. The workers only
// compute outcomes; every verdict and every message stays with the caller, who
// takes the outcomes in walk order.
#include <pthread.h>
#include <sched.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "integrity/integrity.h"
#include "integrity/internal.h"

namespace {

// Each worker reads through one buffer of this size, whatever the file sizes.
constexpr std::size_t kWorkerBufferSize = 64 * 1024;
constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
// A worker needs little stack; a small one makes starting the pool cheaper.
constexpr std::size_t kWorkerStackSize = 256 * 1024;

}  // namespace

struct HashWorker {
  pthread_t thread;
  unsigned char *buffer;  // its own, taken before it starts
  HashPool *pool;
};

struct HashPool {
  std::span<const SweepEntry> entries;
  const char *keyConstant = nullptr;
  std::vector<std::size_t> order;  // entry indices, largest file first
  std::unique_ptr<HashOutcome[]> outcomes;
  std::unique_ptr<std::atomic<bool>[]> done;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> openFiles{0};
  std::atomic<std::size_t> filesDone{0};
  std::atomic<std::uint64_t> bytesDone{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t awaited = kNobody;  // guarded by mutex
  std::vector<HashWorker> workers;
  unsigned char *ownBuffer = nullptr;  // the caller's, when no worker could start
  long threadsBefore = 0;
};

namespace {

void publish(HashPool *pool, std::size_t index) {
  pool->bytesDone += pool->outcomes[index].bytes;
  ++pool->filesDone;
  pool->done[index].store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (pool->awaited == index) pool->ready.notify_one();
}

std::span<unsigned char> bufferSpan(unsigned char *buffer) {
  return buffer == nullptr ? std::span<unsigned char>() : std::span(buffer, kWorkerBufferSize);
}

void *runWorker(void *argument) {
  auto *worker = static_cast<HashWorker *>(argument);
  HashPool *pool = worker->pool;
  HashContext context{&pool->stop, &pool->openFiles};
  while (!pool->stop.load(std::memory_order_relaxed)) {
    std::size_t slot = pool->next.fetch_add(1);
    if (slot >= pool->order.size()) break;
    std::size_t index = pool->order[slot];
    pool->outcomes[index] =
        hashEntry(pool->entries[index], pool->keyConstant, bufferSpan(worker->buffer), context);
    publish(pool, index);
  }
  return nullptr;
}

long threadCount() {
  std::FILE *status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  char line[256];
  long threads = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) threads = std::strtol(line + 8, nullptr, 10);
  }
  std::fclose(status);
  return threads;
}

// pthread_join returns once a worker has finished, but the kernel counts it
// a moment longer; what runs next (the application) must find its process
// back to the threads it had before the pool, so wait for that, boundedly.
void awaitThreadsReleased(long threadsBefore) {
  if (threadsBefore <= 0) return;
  for (int attempt = 0; attempt < 20000; ++attempt) {
    long threads = threadCount();
    if (threads < 0 || threads <= threadsBefore) return;
    if (attempt < 100) {
      sched_yield();
    } else {
      usleep(50);
    }
  }
}

}  // namespace

unsigned affinityProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

HashPool *startHashing(std::span<const SweepEntry> entries, const char *keyConstant,
                       unsigned threads) {
  std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), entries.size());
  auto *pool = new (std::nothrow) HashPool;
  if (pool == nullptr) return nullptr;
  try {
    pool->outcomes = std::make_unique<HashOutcome[]>(entries.size());
    pool->done = std::make_unique<std::atomic<bool>[]>(entries.size());
    pool->order.resize(entries.size());
    pool->workers.reserve(wanted);
  } catch (const std::bad_alloc &) {
    delete pool;
    return nullptr;
  }
  pool->entries = entries;
  pool->keyConstant = keyConstant;
  for (std::size_t i = 0; i < entries.size(); ++i) pool->order[i] = i;
  // The largest files first: one file's hash cannot be split, so the biggest
  // one bounds the whole and must not start last.
  std::stable_sort(pool->order.begin(), pool->order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].size > entries[b].size; });
  // Registered once here, so that the workers' own registrations only read
  // the library's table; libgcrypt's descriptor first, as each file's hash
  // wants. This also initialises libgcrypt before any worker uses it.
  (void)registerGcryptSha3();
  (void)register_hash(&sha3_256_desc);
  pool->threadsBefore = threadCount();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  (void)pthread_attr_setstacksize(&attributes, kWorkerStackSize);
  // A worker that cannot have a buffer or a thread is not started: fewer
  // workers give the same outcomes, while one without a buffer would fail
  // whichever files it happened to take.
  for (std::size_t i = 0; i < wanted; ++i) {
    auto *buffer = static_cast<unsigned char *>(std::malloc(kWorkerBufferSize));
    if (buffer == nullptr) break;
    HashWorker &worker = pool->workers.emplace_back(HashWorker{{}, buffer, pool});
    if (pthread_create(&worker.thread, &attributes, runWorker, &worker) != 0) {
      std::free(buffer);
      pool->workers.pop_back();
      break;
    }
  }
  pthread_attr_destroy(&attributes);
  if (pool->workers.empty() && !entries.empty()) {
    // No worker could start: the caller hashes each file as it asks for it.
    pool->ownBuffer = static_cast<unsigned char *>(std::malloc(kWorkerBufferSize));
  }
  return pool;
}

const HashOutcome *awaitOutcomeFor(HashPool *pool, std::size_t index, int timeoutMilliseconds) {
  if (pool->done[index].load(std::memory_order_acquire)) return &pool->outcomes[index];
  if (pool->workers.empty()) {
    HashContext context{&pool->stop, nullptr};
    pool->outcomes[index] =
        hashEntry(pool->entries[index], pool->keyConstant, bufferSpan(pool->ownBuffer), context);
    publish(pool, index);
    return &pool->outcomes[index];
  }
  std::unique_lock<std::mutex> lock(pool->mutex);
  pool->awaited = index;
  auto isDone = [&] { return pool->done[index].load(std::memory_order_acquire); };
  bool finished = true;
  if (timeoutMilliseconds < 0) {
    pool->ready.wait(lock, isDone);
  } else {
    finished = pool->ready.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), isDone);
  }
  pool->awaited = kNobody;
  return finished ? &pool->outcomes[index] : nullptr;
}

const HashOutcome &awaitOutcome(HashPool *pool, std::size_t index) {
  return *awaitOutcomeFor(pool, index, -1);
}

HashProgress hashingProgress(const HashPool *pool) {
  return HashProgress{pool->filesDone.load(), pool->bytesDone.load()};
}

void finishHashing(HashPool *pool) {
  pool->stop = true;
  for (HashWorker &worker : pool->workers) {
    pthread_join(worker.thread, nullptr);
    std::free(worker.buffer);
  }
  if (!pool->workers.empty()) awaitThreadsReleased(pool->threadsBefore);
  std::free(pool->ownBuffer);
  delete pool;
}
