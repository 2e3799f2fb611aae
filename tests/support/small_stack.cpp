#include "support/small_stack.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qen_test {
namespace {

// What an untouched byte of the stack holds; a stack write of this very value at the low-water
// mark would hide a few bytes of it, no more.
constexpr unsigned char kPaint = 0xa5;

void* RunBody(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

size_t RunOnSmallStack(size_t size, const std::function<void()>& body) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  void* mapping =
      mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return 0;
  auto* guard = static_cast<unsigned char*>(mapping);
  unsigned char* stack = guard + page;
  size_t reached = 0;
  pthread_attr_t attr;
  if (mprotect(guard, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0) {
    memset(stack, kPaint, size);
    pthread_t thread;
    const bool started =
        pthread_attr_setstack(&attr, stack, size) == 0 &&
        pthread_create(&thread, &attr, RunBody, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (started && pthread_join(thread, nullptr) == 0) {
      size_t untouched = 0;
      while (untouched < size && stack[untouched] == kPaint) ++untouched;
      reached = size - untouched;
    }
  }
  munmap(mapping, size + page);
  return reached;
}

}  // namespace qen_test
