#pragma once
// Giving memory back to the system. The allocator keeps what a big piece of work freed (a large
// tree, a grep over many files, a long answer) for reuse; an agent left open all day should not
// hold on to its busiest moment.

namespace tavio {

// Returns the allocator's free memory to the system, on the worker pool. Cheap to call often:
// requests made while a release runs are folded into one more release after it.
void release_free_memory();

// Releases done so far (for tests).
unsigned long memory_releases();

}  // namespace tavio
