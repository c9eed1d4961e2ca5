#include "runtime/uring_setup.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

namespace pricelist::runtime::uringSetup {

namespace {

// Entries a turn may ask for before the ring is submitted early, and
// completions it may hold: a turn of many connections fits in both.
constexpr unsigned submissionEntries = 1024;
constexpr unsigned completionEntries = 8192;
// Registered files a ring keeps for its connections, at most: the kernel
// holds about 16 bytes for each whether used or not.
constexpr unsigned filesMost = 16384;

// The operations the engine submits; the ring refuses every other. The list
// in README.md ("Install as a service") names them.
constexpr unsigned char allowedOperations[] = {
    IORING_OP_RECV,  IORING_OP_SEND,     IORING_OP_POLL_ADD,     IORING_OP_POLL_REMOVE,  IORING_OP_READ,
    IORING_OP_CLOSE, IORING_OP_SHUTDOWN, IORING_OP_ASYNC_CANCEL, IORING_OP_FILES_UPDATE,
};

// Setup flags, best first: a ring that only its own thread submits to, whose
// completion work runs when that thread waits for it, not in between.
constexpr unsigned preferredSetup = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
constexpr unsigned plainSetup = 0;

int makeRingHere(io_uring& ring, unsigned flags) {
  io_uring_params p{};
  p.flags = flags | IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
  p.cq_entries = completionEntries;
  int r = io_uring_queue_init_params(submissionEntries, &ring, &p);
  if (r < 0) return r;
  // Waiting with a timeout and no entry for it, and completions never
  // dropped when the completion ring is full.
  if (!(p.features & IORING_FEAT_EXT_ARG) || !(p.features & IORING_FEAT_NODROP)) {
    io_uring_queue_exit(&ring);
    return -EOPNOTSUPP;
  }
  return 0;
}

// The thread that makes a ring is one the kernel signals when the ring
// goes, which interrupts whatever system call that thread is blocked in
// (a client's connect, in a test that makes and ends servers). Made on a
// thread of its own that ends at once, the ring is signalled to no one but
// the loop's thread, which is the one ending it.
int makeRing(io_uring& ring, unsigned flags) {
  int r = 0;
  std::thread([&] { r = makeRingHere(ring, flags); }).join();
  return r;
}

// The setup flags this kernel takes, or -errno when it gives no ring at all
// (ENOSYS without io_uring, EPERM where a filter or the kernel's
// io_uring_disabled setting forbids it).
int setupFlags() {
  static const int flags = [] {
    for (unsigned f : {preferredSetup, plainSetup}) {
      io_uring ring;
      int r = makeRing(ring, f);
      if (r == 0) {
        io_uring_queue_exit(&ring);
        return static_cast<int>(f);
      }
      if (r != -EINVAL) return r;
    }
    return -EINVAL;
  }();
  return flags;
}

int registerRaw(int ringFd, unsigned opcode, const void* arg, unsigned count) {
  // The shared liburing of Debian 12 exports the system call's wrapper but
  // not the helpers for restricting and enabling a ring.
  int r = io_uring_register(static_cast<unsigned>(ringFd), opcode, const_cast<void*>(arg), count);
  return r < 0 ? r : 0;
}

int restrictRing(io_uring& ring) {
  constexpr std::size_t ops = sizeof allowedOperations;
  io_uring_restriction rules[ops + 1];
  std::memset(rules, 0, sizeof rules);
  for (std::size_t i = 0; i < ops; ++i) {
    rules[i].opcode = IORING_RESTRICTION_SQE_OP;
    rules[i].sqe_op = allowedOperations[i];
  }
  // Entry flags are restricted too: without naming the ones used, every
  // receive from a provided buffer, and every operation on a registered
  // file, would be refused.
  rules[ops].opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
  rules[ops].sqe_flags = IOSQE_BUFFER_SELECT | IOSQE_FIXED_FILE;
  return registerRaw(ring.ring_fd, IORING_REGISTER_RESTRICTIONS, rules, ops + 1);
}

int enableRing(io_uring& ring) { return registerRaw(ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0); }

bool supportsOperations(io_uring& ring) {
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  if (!probe) return false;
  bool all = true;
  for (unsigned char op : allowedOperations) all = all && io_uring_opcode_supported(probe, op);
  io_uring_free_probe(probe);
  return all;
}

int registerBuffers(io_uring& ring, io_uring_buf_ring* buffers, unsigned count) {
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(buffers);
  reg.ring_entries = count;
  reg.bgid = bufferGroup;
  return io_uring_register_buf_ring(&ring, &reg, 0);
}

}  // namespace

// A ring made, given buffers, restricted and enabled as the engine does it;
// anything refused means epoll.
bool usable() {
  static const bool yes = [] {
    int flags = setupFlags();
    if (flags < 0) return false;
    io_uring ring;
    if (makeRing(ring, static_cast<unsigned>(flags)) != 0) return false;
    bool ok = supportsOperations(ring);
    constexpr unsigned count = 8;
    io_uring_buf_ring* br = nullptr;
    if (ok) {
      void* p = ::mmap(nullptr, sizeof(io_uring_buf) * count, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      br = p == MAP_FAILED ? nullptr : static_cast<io_uring_buf_ring*>(p);
      ok = br && registerBuffers(ring, br, count) == 0;
    }
    ok = ok && restrictRing(ring) == 0 && enableRing(ring) == 0;
    io_uring_queue_exit(&ring);
    if (br) ::munmap(br, sizeof(io_uring_buf) * count);
    return ok;
  }();
  return yes;
}

int make(io_uring& ring, bool& deferred) {
  int flags = setupFlags();
  if (flags < 0) return flags;
  if (int r = makeRing(ring, static_cast<unsigned>(flags)); r < 0) return r;
  deferred = (static_cast<unsigned>(flags) & IORING_SETUP_DEFER_TASKRUN) != 0;
  return 0;
}

// Registered now or never: once the ring is restricted, it takes no more
// register calls. Without files, operations name descriptors.
int registerAndRestrict(io_uring& ring, io_uring_buf_ring* buffers, unsigned count) {
  if (int r = registerBuffers(ring, buffers, count); r < 0) return r;
  rlimit limit{};
  unsigned files = filesMost;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < files)
    files = static_cast<unsigned>(limit.rlim_cur);
  if (io_uring_register_files_sparse(&ring, files) != 0) files = 0;
  if (int r = restrictRing(ring); r < 0) return r;
  return static_cast<int>(files);
}

// Each wait then names the ring by its place among this thread's registered
// rings, sparing a descriptor lookup (and its reference count) per system
// call. Done before the ring is enabled, as every register call: after that,
// the restrictions refuse them. Without it, waits look the descriptor up.
int enable(io_uring& ring) {
  io_uring_register_ring_fd(&ring);
  return enableRing(ring);
}

}  // namespace pricelist::runtime::uringSetup
