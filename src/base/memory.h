// The process's heap as a whole.
#pragma once

namespace kilu {

// Gives the heap's free pages back to the system. The allocator keeps what a burst of work freed
// for later use; after a burst that will not come again soon, that is memory held for nothing.
// Any thread may call it. It walks every arena with the arena locked: under a millisecond on a
// quiet heap, up to about 200 ms after a flood has left the heap in many free pieces.
void return_free_heap_memory();

}  // namespace kilu
