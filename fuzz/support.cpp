// SPDX-License-Identifier: ISC
#include "fuzz/support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "common/common.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRV_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KRV_FUZZ_ASAN 1
#endif

#ifdef KRV_FUZZ_ASAN
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void *block);
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *, std::size_t),
                                              void (*onFree)(const volatile void *));
}
#endif

// Linked with --wrap=exit: the launcher's exits come here first.
extern "C" [[noreturn]] void __real_exit(int status);

namespace {
// Set only while runTrapped has a call in progress; null means an exit is real.
std::jmp_buf *trap = nullptr;
int trappedStatus = 0;
}  // namespace

// While a trap is armed, the exit becomes a jump back into runTrapped, so neither exit handlers
// nor the destructors of the frames in between run. The trap is disarmed before the jump, so a
// later exit outside runTrapped ends the process.
extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (trap != nullptr) {
    std::jmp_buf *target = trap;
    trap = nullptr;
    trappedStatus = status;
    std::longjmp(*target, 1);
  }
  __real_exit(status);
}

namespace krvfuzz {

// Aborts rather than exits: an exit under an armed trap would be taken for one by the code under
// test.
void fail(const char *condition, const char *file, int line, const std::string &detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

namespace {
char *captureBlock() {
  static char *block = new char[kCaptureSize];
  return block;
}
}  // namespace

// The flush sends text already pending to the real stdout, so it cannot mix with the capture.
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  memory_ = fmemopen(captureBlock(), kCaptureSize, "w");
  if (memory_ == nullptr) fail("fmemopen", __FILE__, __LINE__, "");
  setvbuf(memory_, nullptr, _IONBF, 0);
  saved_ = stdout;
  stdout = memory_;
}

StdoutCapture::~StdoutCapture() { static_cast<void>(text()); }

// Ends the capture as well as reading it: stdout is restored, and a second call returns an empty
// string.
std::string StdoutCapture::text() {
  if (memory_ == nullptr) return {};
  long length = std::ftell(memory_);
  stdout = saved_;
  std::fclose(memory_);
  memory_ = nullptr;
  // A length equal to the block's size is refused too, since a full block cannot be told from
  // output cut short.
  if (length < 0 || static_cast<std::size_t>(length) >= kCaptureSize) {
    fail("what was printed fits the capture", __FILE__, __LINE__, std::to_string(length));
  }
  return std::string(captureBlock(), static_cast<std::size_t>(length));
}

// Gives the status when the call exits and nullopt when it returns. The one static buffer and trap
// mean calls must not nest.
std::optional<int> runTrapped(void (*call)(void *), void *context) {
  static std::jmp_buf buffer;
  if (setjmp(buffer) != 0) return trappedStatus;
  trap = &buffer;
  call(context);
  trap = nullptr;
  return std::nullopt;
}

#ifdef KRV_FUZZ_ASAN
namespace {

// A fixed array, so that the allocation hooks never allocate themselves.
constexpr std::size_t kMaxLeftovers = 4096;
bool tracking = false;
const volatile void *blocks[kMaxLeftovers];
std::size_t blockCount = 0;
bool overflowed = false;

void onMalloc(const volatile void *block, std::size_t) {
  if (!tracking) return;
  if (blockCount == kMaxLeftovers) {
    overflowed = true;
    return;
  }
  blocks[blockCount++] = block;
}

// The last entry fills the gap, so order is lost. Blocks allocated before tracking began are not
// found and are ignored.
void onFree(const volatile void *block) {
  if (!tracking) return;
  for (std::size_t i = 0; i < blockCount; ++i) {
    if (blocks[i] == block) {
      blocks[i] = blocks[--blockCount];
      return;
    }
  }
}

}  // namespace

ExitLeftovers::ExitLeftovers() {
  static bool installed = false;
  if (!installed) {
    // The C library keeps what the first local time reads (the time zone,
    // which a refusal's log record asks for) for the rest of the process:
    // loaded here, it is never taken for a leftover and released under it.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    installed = true;
  }
  blockCount = 0;
  overflowed = false;
  tracking = true;
}

ExitLeftovers::~ExitLeftovers() {
  // Off before the frees, or onFree would shrink the array under the loop: of a, b, c, freeing a
  // would move c to slot 0 and c would be skipped.
  tracking = false;
  if (overflowed) fail("the leftovers fit the tracker", __FILE__, __LINE__, "");
  for (std::size_t i = 0; i < blockCount; ++i) std::free(const_cast<void *>(blocks[i]));
  blockCount = 0;
}

// Keeps the blocks of a call that returned, as its result is still in use.
void ExitLeftovers::dismiss() {
  tracking = false;
  blockCount = 0;
}

std::optional<std::size_t> requestedSize(const void *block) {
  return __sanitizer_get_allocated_size(block);
}
#else
ExitLeftovers::ExitLeftovers() = default;
ExitLeftovers::~ExitLeftovers() = default;
void ExitLeftovers::dismiss() {}
std::optional<std::size_t> requestedSize(const void *) { return std::nullopt; }
#endif

// Each name keeps one descriptor for the whole process. Truncating first leaves no tail of a
// longer earlier input; the next call with the same name replaces the contents behind the returned
// path.
std::string inMemoryFile(const char *name, const std::uint8_t *data, std::size_t size) {
  static std::map<std::string, int> files;
  auto [entry, added] = files.try_emplace(name, -1);
  if (added) entry->second = memfd_create(name, MFD_CLOEXEC);
  int fd = entry->second;
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

// A NUL at the end yields a last empty text: "a\0b\0" gives "a", "b", "". Size 0 gives one empty
// text, and what follows the limit is dropped.
std::vector<std::string> splitAtNul(const std::uint8_t *data, std::size_t size, std::size_t limit) {
  std::vector<std::string> texts;
  const char *at = reinterpret_cast<const char *>(data);
  const char *end = at + size;
  while (texts.size() < limit) {
    const char *nul = static_cast<const char *>(std::memchr(at, '\0', end - at));
    texts.emplace_back(at, nul == nullptr ? end : nul);
    if (nul == nullptr) break;
    at = nul + 1;
  }
  return texts;
}

StatusInMemory::StatusInMemory() {
  statusFile = fmemopen(buffer_, sizeof buffer_, "w+");
  if (statusFile == nullptr) fail("fmemopen", __FILE__, __LINE__, "");
  // Unbuffered: writing a status message must allocate nothing.
  setvbuf(statusFile, nullptr, _IONBF, 0);
  updatestatus = 1;
}

StatusInMemory::~StatusInMemory() {
  std::fclose(statusFile);
  statusFile = nullptr;
  updatestatus = 0;
}

// The bound covers a full buffer that holds no NUL.
std::string StatusInMemory::text() const {
  return std::string(buffer_, strnlen(buffer_, sizeof buffer_));
}

}  // namespace krvfuzz
