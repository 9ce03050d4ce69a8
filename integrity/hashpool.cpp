// SPDX-License-Identifier: ISC
// Hashing the entries of a walk on a pool of worker threads. The workers only
// compute outcomes; every verdict and every message stays with the caller, who
// takes the outcomes in walk order. Entries may keep coming while the workers
// hash, so that the hashing need not wait for the walk: each worker takes the
// largest file known and not yet taken.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Job {
  HashOutcome outcome;
  std::atomic<bool> done{false};
  std::span<unsigned char> kept;  // the bytes hashed, when kept; owned
};

// When and where a job was hashed, written before its done: microseconds
// from the pool's opening. Kept only for a pool opened to be timed.
struct Timing {
  std::int32_t worker = -1;
  std::uint32_t startMicroseconds = 0, endMicroseconds = 0;
};

// Waiting jobs, the largest file on top and, of equal ones, the first added:
// one file's hash cannot be split, so the biggest one bounds the whole and
// must not start last. Sizes from 4 GiB on count as equal.
struct Waiting {
  std::uint32_t size;
  std::uint32_t index;
  bool operator<(const Waiting &other) const {
    return size != other.size ? size < other.size : index > other.index;
  }
};

Waiting waitingFor(std::uint64_t size, std::size_t index) {
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX)),
          static_cast<std::uint32_t>(index)};
}

}  // namespace

struct HashWorker {
  pthread_t thread;
  unsigned char *buffer;  // its own, taken before it starts
  HashPool *pool;
  int number;  // in the order started, from 0
};

// A deque never moves what it holds when it grows, so a worker keeps the
// address of its job and entry while the walk adds others; the containers
// themselves are read and changed under the mutex only.
struct HashPool {
  const char *keyConstant = nullptr;
  unsigned threads = 1;
  std::span<const SweepEntry> listed;  // the entries given at the start, or
  std::deque<SweepEntry> owned;        // those added one by one
  std::deque<Job> jobs;                // in the order of the entries
  bool timed = false;
  std::deque<Timing> timings;  // beside the jobs, when timed
  std::vector<Waiting> waiting;  // a heap
  std::atomic<bool> stop{false};
  std::atomic<int> openFiles{0};
  bool keeping = false;                  // Perl sources are kept as hashed
  std::atomic<std::uint64_t> keepLeft{0};  // of their budget
  std::atomic<std::size_t> filesDone{0};
  std::atomic<std::uint64_t> bytesDone{0};
  std::mutex mutex;
  std::condition_variable ready;  // a job is done
  std::condition_variable work;   // a job waits, or the pool stops
  std::size_t awaited = kNobody;  // guarded by mutex
  std::size_t idle = 0;           // workers waiting for a job; guarded by mutex
  bool adding = false;            // entries may still come; guarded by mutex
  bool holdWhileAdding = false;   // too few descriptors to open files beside the walk
  bool noMoreWorkers = false;     // one could not start: none is tried again
  std::vector<HashWorker> workers;  // never beyond its reserve: workers hold their element
  unsigned char *ownBuffer = nullptr;  // the caller's, when no worker could start
  long threadsBefore = 0;
  std::int64_t openedNanoseconds = steadyNanoseconds();
};

namespace {

std::span<unsigned char> bufferSpan(unsigned char *buffer) {
  return buffer == nullptr ? std::span<unsigned char>() : std::span(buffer, kWorkerBufferSize);
}

std::uint32_t microsecondsSinceOpened(const HashPool *pool) {
  return static_cast<std::uint32_t>((steadyNanoseconds() - pool->openedNanoseconds) / 1000);
}

// Where the entry at index lies; with the mutex held while entries are added.
const SweepEntry &entryAt(const HashPool *pool, std::size_t index) {
  return pool->listed.empty() ? pool->owned[index] : pool->listed[index];
}

// Hashes entry into job on the calling thread, worker (or -1, the caller)
// with buffer, and notes when in timing if there is one.
void hashJob(HashPool *pool, const SweepEntry &entry, Job &job, Timing *timing, int worker,
             unsigned char *buffer, const HashContext &context) {
  if (timing != nullptr) {
    timing->worker = worker;
    timing->startMicroseconds = microsecondsSinceOpened(pool);
  }
  job.outcome = hashEntry(entry, pool->keyConstant, bufferSpan(buffer), context,
                         pool->keeping ? &job.kept : nullptr);
  if (timing != nullptr) timing->endMicroseconds = microsecondsSinceOpened(pool);
}

void publish(HashPool *pool, Job &job, std::size_t index) {
  pool->bytesDone += job.outcome.bytes;
  ++pool->filesDone;
  job.done.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (pool->awaited == index) pool->ready.notify_one();
}

void *runWorker(void *argument) {
  auto *worker = static_cast<HashWorker *>(argument);
  HashPool *pool = worker->pool;
  HashContext context{&pool->stop, &pool->openFiles, &pool->keepLeft};
  std::unique_lock<std::mutex> lock(pool->mutex);
  while (!pool->stop.load(std::memory_order_relaxed)) {
    if (pool->waiting.empty() || (pool->holdWhileAdding && pool->adding)) {
      ++pool->idle;
      pool->work.wait(lock);
      --pool->idle;
      continue;
    }
    std::pop_heap(pool->waiting.begin(), pool->waiting.end());
    std::size_t index = pool->waiting.back().index;
    pool->waiting.pop_back();
    Job &job = pool->jobs[index];
    const SweepEntry &entry = entryAt(pool, index);
    Timing *timing = pool->timed ? &pool->timings[index] : nullptr;
    lock.unlock();
    hashJob(pool, entry, job, timing, worker->number, worker->buffer, context);
    publish(pool, job, index);
    lock.lock();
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

// Starts one more worker; called with the mutex held. A worker that cannot
// have a buffer or a thread is not started, nor any after it: fewer workers
// give the same outcomes, while one without a buffer would fail whichever
// files it happened to take.
bool startWorker(HashPool *pool) {
  auto *buffer = static_cast<unsigned char *>(std::malloc(kWorkerBufferSize));
  bool started = false;
  if (buffer != nullptr) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    (void)pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    int number = static_cast<int>(pool->workers.size());
    HashWorker &worker = pool->workers.emplace_back(HashWorker{{}, buffer, pool, number});
    started = pthread_create(&worker.thread, &attributes, runWorker, &worker) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
      std::free(buffer);
      pool->workers.pop_back();
    }
  }
  if (started) return true;
  pool->noMoreWorkers = true;
  if (pool->workers.empty()) {
    // No worker could start: the caller hashes each file as it asks for it.
    pool->ownBuffer = static_cast<unsigned char *>(std::malloc(kWorkerBufferSize));
  }
  return false;
}

// One more worker when a job waits that no idle one will take, up to the
// pool's number; called with the mutex held.
void addWorkerIfNeeded(HashPool *pool) {
  if (pool->idle < pool->waiting.size() && !pool->noMoreWorkers &&
      pool->workers.size() < pool->threads) {
    (void)startWorker(pool);
  }
}

Job &jobAt(HashPool *pool, std::size_t index) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  return pool->jobs[index];
}

// Whether the process may open the walk's folders and a file for every
// worker at once. When it may not, the workers wait for the walk's end, as
// a worker's open file must not make the walk fail, nor the walk's folders a
// worker's open.
bool descriptorsForAll(unsigned threads) {
  constexpr rlim_t kPlenty = 4096;
  const rlim_t needed = kWalkDescriptors + threads + 4;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kPlenty) return true;
  rlim_t free = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur && free < needed; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) == -1) ++free;
  }
  return free >= needed;
}

}  // namespace

unsigned affinityProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

HashPool *openHashing(const char *keyConstant, unsigned threads, bool timed) {
  auto *pool = new (std::nothrow) HashPool;
  if (pool == nullptr) return nullptr;
  pool->keyConstant = keyConstant;
  pool->threads = std::max(threads, 1u);
  pool->timed = timed;
  pool->adding = true;
  pool->holdWhileAdding = !descriptorsForAll(pool->threads);
  try {
    pool->workers.reserve(pool->threads);
  } catch (const std::bad_alloc &) {
    delete pool;
    return nullptr;
  }
  // Registered once here, so that the workers' own registrations only read
  // the library's table; libgcrypt's descriptor first, as each file's hash
  // wants. This also initialises libgcrypt before any worker uses it.
  (void)registerGcryptSha3();
  (void)register_hash(&sha3_256_desc);
  pool->threadsBefore = threadCount();
  return pool;
}

void keepPerlSources(HashPool *pool, std::uint64_t budget) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->keeping = budget > 0;
  pool->keepLeft = budget;
}

std::span<unsigned char> takeKeptBytes(HashPool *pool, std::size_t index) {
  Job &job = jobAt(pool, index);
  if (!job.done.load(std::memory_order_acquire)) return {};
  std::span<unsigned char> kept = job.kept;
  job.kept = {};
  return kept;
}

bool addToHashing(HashPool *pool, SweepEntry &&entry) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  std::size_t index = pool->jobs.size();
  if (index >= UINT32_MAX) return false;
  try {
    // Grown by doubling, so that adding stays cheap; reserved ahead, so that
    // the push below cannot fail once the rest is there.
    if (pool->waiting.size() == pool->waiting.capacity()) {
      pool->waiting.reserve(std::max<std::size_t>(64, 2 * pool->waiting.capacity()));
    }
    pool->owned.emplace_back(std::move(entry));
    pool->jobs.emplace_back();
    if (pool->timed) pool->timings.emplace_back();
  } catch (const std::bad_alloc &) {
    if (pool->jobs.size() > index) pool->jobs.pop_back();
    if (pool->owned.size() > index) pool->owned.pop_back();
    return false;
  }
  pool->waiting.push_back(waitingFor(pool->owned.back().size, index));
  std::push_heap(pool->waiting.begin(), pool->waiting.end());
  addWorkerIfNeeded(pool);
  if (pool->idle > 0) pool->work.notify_one();
  return true;
}

WalkResult walkIntoHashing(const char *directory, WalkScope scope, HashPool *pool, int *error) {
  auto add = [](void *into, SweepEntry &&entry) {
    return addToHashing(static_cast<HashPool *>(into), std::move(entry));
  };
  return walkTree(directory, scope, add, pool, error);
}

void closeHashing(HashPool *pool) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->adding = false;
  pool->work.notify_all();
}

HashPool *startHashing(std::span<const SweepEntry> entries, const char *keyConstant,
                       unsigned threads) {
  if (entries.size() >= UINT32_MAX) return nullptr;
  HashPool *pool = openHashing(keyConstant, threads);
  if (pool == nullptr) return nullptr;
  pool->listed = entries;
  closeHashing(pool);
  // All at once under the lock, so that the first worker already takes the
  // largest file of them all.
  std::unique_lock<std::mutex> lock(pool->mutex);
  try {
    pool->waiting.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      pool->jobs.emplace_back();
      pool->waiting.push_back(waitingFor(entries[i].size, i));
    }
  } catch (const std::bad_alloc &) {
    lock.unlock();
    finishHashing(pool);
    return nullptr;
  }
  std::make_heap(pool->waiting.begin(), pool->waiting.end());
  while (pool->workers.size() < std::min<std::size_t>(pool->threads, entries.size()) &&
         startWorker(pool)) {
  }
  return pool;
}

std::size_t hashingCount(HashPool *pool) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  return pool->jobs.size();
}

const SweepEntry &hashingEntry(HashPool *pool, std::size_t index) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  return entryAt(pool, index);
}

const HashOutcome *awaitOutcomeFor(HashPool *pool, std::size_t index, int timeoutMilliseconds) {
  Job &job = jobAt(pool, index);
  if (job.done.load(std::memory_order_acquire)) return &job.outcome;
  std::unique_lock<std::mutex> lock(pool->mutex);
  if (pool->workers.empty()) {
    const SweepEntry &entry = entryAt(pool, index);
    Timing *timing = pool->timed ? &pool->timings[index] : nullptr;
    lock.unlock();
    HashContext context{&pool->stop, nullptr, &pool->keepLeft};
    hashJob(pool, entry, job, timing, -1, pool->ownBuffer, context);
    publish(pool, job, index);
    return &job.outcome;
  }
  pool->awaited = index;
  auto isDone = [&] { return job.done.load(std::memory_order_acquire); };
  bool finished = true;
  if (timeoutMilliseconds < 0) {
    pool->ready.wait(lock, isDone);
  } else {
    finished = pool->ready.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), isDone);
  }
  pool->awaited = kNobody;
  return finished ? &job.outcome : nullptr;
}

const HashOutcome &awaitOutcome(HashPool *pool, std::size_t index) {
  return *awaitOutcomeFor(pool, index, -1);
}

HashTiming hashingTiming(HashPool *pool, std::size_t index) {
  const Job &job = jobAt(pool, index);
  if (!pool->timed || !job.done.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(pool->mutex);
  const Timing &timing = pool->timings[index];
  return {timing.worker, pool->openedNanoseconds + timing.startMicroseconds * std::int64_t{1000},
          pool->openedNanoseconds + timing.endMicroseconds * std::int64_t{1000}};
}

HashProgress hashingProgress(const HashPool *pool) {
  return HashProgress{pool->filesDone.load(), pool->bytesDone.load()};
}

void stopHashing(HashPool *pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stop = true;
    pool->work.notify_all();
  }
  for (HashWorker &worker : pool->workers) {
    pthread_join(worker.thread, nullptr);
    std::free(worker.buffer);
    worker.buffer = nullptr;
  }
  if (!pool->workers.empty()) awaitThreadsReleased(pool->threadsBefore);
  pool->workers.clear();
}

void finishHashing(HashPool *pool) {
  stopHashing(pool);
  for (Job &job : pool->jobs) std::free(job.kept.data());
  std::free(pool->ownBuffer);
  delete pool;
}
