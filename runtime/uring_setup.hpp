#pragma once
// How the io_uring engine's ring is made: whether this kernel gives one with
// all that the engine needs, the ring itself, and what is registered on it
// before it is enabled. The ring is restricted to the operations the engine
// submits (allowedOperations in uring_setup.cpp) and the entry flags it sets;
// once restricted and enabled it takes no register call either, so every
// registration is made here, before.

#include <liburing.h>

namespace pricelist::runtime::uringSetup {

// The group the engine's provided receive buffers are registered under.
constexpr unsigned bufferGroup = 0;

// Whether this kernel gives a ring all that the engine needs (its setup,
// every operation it submits, buffer rings, the restriction); probed once.
bool usable();

// Makes `ring`, disabled, with the best setup this kernel takes; `deferred`
// says whether its completion work waits for the waits of the thread that
// enables it. 0, or -errno.
int make(io_uring& ring, bool& deferred);

// Registers the `count` provided buffers that `buffers` lists (group
// bufferGroup) and as many files for sockets as the descriptor limit allows,
// and restricts the ring. The files registered, 0 if none (the engine's
// operations then name descriptors), or -errno.
int registerAndRestrict(io_uring& ring, io_uring_buf_ring* buffers, unsigned count);

// On the thread that runs the loop: the only one that may submit from then
// on. Registers the ring for that thread's waits where the kernel allows it,
// then enables it. 0, or -errno.
int enable(io_uring& ring);

}  // namespace pricelist::runtime::uringSetup
