#include <malloc.h>

#include "base/memory.h"

namespace kilu {

void return_free_heap_memory() {
  // glibc gives back the free pages of every arena, not only the top of the main heap.
  (void)::malloc_trim(0);
}

}  // namespace kilu
