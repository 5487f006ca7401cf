#pragma once

namespace tessavi {

// Hands the free memory of the allocator's heap back to the system when there is enough of it to
// matter, so that what a burst of requests took (bodies, list answers, probes) does not stay
// resident once the burst is over. Cheap when there is nothing to return; call it every few
// seconds.
void ReturnFreeMemory();

}  // namespace tessavi
