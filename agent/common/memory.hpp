#pragma once
// Giving memory back to the system. The allocator keeps what a big piece of work freed (a large
// tree, a grep over many files, a long answer) for reuse; an agent left open all day should not
// hold on to its busiest moment.

namespace tavio {

// Returns the allocator's free memory to the system, on a thread of its own, at most once a
// second: cheap to call often; a request made meanwhile is served when the second is up.
void release_free_memory();

}  // namespace tavio
