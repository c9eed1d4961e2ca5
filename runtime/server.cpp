#include "runtime/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "runtime/hub.hpp"
#include "runtime/limits.hpp"
#include "runtime/loop.hpp"

namespace pricelist::http {

namespace {

// Connections accepted per loop and turn: a burst of clients cannot keep a
// loop from its established connections.
constexpr int acceptsPerTurn = 64;
// Idle connections closed at a time when descriptors run out.
constexpr std::size_t idleClosedPerFailure = 8;

// Whether an accept failure (an errno value) is passing: the pending
// connection was reset or aborted by its peer, or descriptors or kernel
// memory ran out for a moment.
bool isTransientAcceptError(int errorNumber) {
  switch (errorNumber) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    // Running out of descriptors or kernel memory passes once connections
    // close; ending the service then would let any client kill it.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

// The cores this process may run on, in order; empty when unknown.
std::vector<int> allowedCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  return cores;
}

}  // namespace

std::chrono::milliseconds acceptRetryDelay(int failures) {
  std::chrono::milliseconds delay(5);
  for (int i = 1; i < failures && delay < std::chrono::seconds(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  if (d.count() >= 1000) {
    // Milliseconds as three fraction digits, trailing zeros dropped: 1.05s.
    std::string fraction = std::to_string(1000 + d.count() % 1000).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return std::to_string(d.count() / 1000) + "." + fraction + "s";
  }
  return std::to_string(d.count()) + "ms";
}

acceptFailure judgeAcceptFailure(int errorNumber, int failures, std::string_view address) {
  acceptFailure f;
  f.transient = isTransientAcceptError(errorNumber);
  std::string error = "accept tcp " + std::string(address) + ": accept: " + std::strerror(errorNumber);
  if (!f.transient) {
    f.text = std::move(error);
    return f;
  }
  f.delay = acceptRetryDelay(failures);
  f.text = "http: Accept error: " + error + "; retrying in " + durationText(f.delay);
  return f;
}

// Accepts on the shared listening socket for one loop. Every loop waits on
// it with EPOLLEXCLUSIVE, so a new connection wakes one idle loop, not all.
class server::acceptor final : public watcher {
 public:
  acceptor(server& owner, worker& self, eventLoop& loop, connectionHub& hub)
      : owner_(owner), self_(self), loop_(loop), hub_(hub) {}

  void onEvents(std::uint32_t) override {
    for (int i = 0; i < acceptsPerTurn && !loop_.stopping(); ++i) {
      int fd = ::accept4(owner_.listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        owner_.failures_.store(0, std::memory_order_relaxed);
        // Answers leave in one write each; Nagle would only hold back chunk tails.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        owner_.handOver(fd, self_);
        continue;
      }
      int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return;
      // Out of descriptors: idle keep-alive connections make room (their
      // clients reconnect as a matter of course), then accept again at once.
      if ((code == EMFILE || code == ENFILE) && hub_.closeIdle(idleClosedPerFailure) > 0) continue;
      acceptFailure f = judgeAcceptFailure(code, owner_.failures_.fetch_add(1, std::memory_order_relaxed) + 1,
                                           owner_.address_);
      if (!f.transient) {
        owner_.acceptFailed(f.text);
        return;
      }
      logLine(f.text);
      // Level-triggered: the listener would wake this loop again at once.
      unwatch();
      loop_.after(f.delay, &acceptor::retry, this);
      return;
    }
  }

  void watch() {
    if (!watched_) watched_ = loop_.add(owner_.listener_, EPOLLIN | EPOLLEXCLUSIVE, this);
  }
  void unwatch() {
    if (watched_) loop_.remove(owner_.listener_);
    watched_ = false;
  }

 private:
  static void retry(void* self) {
    auto* a = static_cast<acceptor*>(self);
    a->watch();
    a->onEvents(EPOLLIN);
  }

  server& owner_;
  worker& self_;
  eventLoop& loop_;
  connectionHub& hub_;
  bool watched_ = false;
};

struct server::worker {
  eventLoop loop;
  connectionHub hub;
  acceptor accepting;
  // Sockets accepted by another loop for this one; `handed` is the loop's
  // own side of the swap, so that both keep their capacity.
  std::mutex inboxMutex;
  std::vector<int> inbox;
  std::vector<int> handed;
  worker(server& owner, const router& routes, unsigned index)
      : hub(loop, routes, owner.budget_, index), accepting(owner, *this, loop, hub) {
    loop.onWake(&server::takeHandedOver, this);
  }
  ~worker() {
    for (int fd : inbox) ::close(fd);
  }
};

// Whichever loop the kernel woke for the listener accepts, and hands the
// connection on.
void server::handOver(int fd, worker& acceptedBy) {
  worker* chosen = nullptr;
  // With a loop held to each core, a connection goes to the loop of the core
  // that took its first packets: both ends of a loopback connection then
  // tend to run on one core, and the kernel's TCP work stays in its cache.
  if (!coreOfWorker_.empty()) {
    int core = -1;
    socklen_t length = sizeof core;
    if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &core, &length) == 0) {
      for (std::size_t i = 0; i < coreOfWorker_.size(); ++i) {
        if (coreOfWorker_[i] == core) chosen = workers_[i].get();
      }
    }
  }
  // Otherwise round the loops in turn: a burst of clients all arriving at
  // once would land on the one loop that woke first.
  worker& target =
      chosen ? *chosen : *workers_[nextWorker_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  if (&target == &acceptedBy) {
    target.hub.adopt(fd);
    return;
  }
  {
    std::lock_guard lock(target.inboxMutex);
    target.inbox.push_back(fd);
  }
  target.loop.wake();
}

void server::takeHandedOver(void* w) {
  auto& self = *static_cast<worker*>(w);
  {
    std::lock_guard lock(self.inboxMutex);
    self.handed.swap(self.inbox);
  }
  for (int fd : self.handed) self.hub.adopt(fd);
  self.handed.clear();
  self.hub.resumeGranted();
}

// The loops (and their descriptors) exist from here on, not from run(): a
// caller that counts or limits descriptors after making the server sees them.
server::server(const router& routes, unsigned threads)
    : routes_(routes), budget_(inputBudgetBytes, inputReserveBytes, [this](unsigned loop) {
        // Connections closed while the loops are torn down give room back;
        // nobody needs waking then.
        if (!tearingDown_ && loop < workers_.size()) workers_[loop]->loop.wake();
      }) {
  std::vector<int> cores = allowedCores();
  if (threads == 0) {
    threads = cores.empty() ? std::max(1u, std::thread::hardware_concurrency())
                            : static_cast<unsigned>(cores.size());
  }
  // With one loop per core, each is held to its core, so that connections
  // can follow their packets (handOver).
  if (threads > 1 && cores.size() == threads) coreOfWorker_ = std::move(cores);
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<worker>(*this, routes_, i));
}

server::~server() {
  stop();
  tearingDown_ = true;
  if (listener_ >= 0) ::close(listener_);
}

std::optional<std::string> server::listen(const socketAddress& address) {
  address_ = address.text();
  auto osText = [](int code) { return std::string(std::strerror(code)); };
  listener_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return "listen tcp " + address_ + ": socket: " + osText(errno);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    int code = errno;
    ::close(listener_);
    listener_ = -1;
    return "listen tcp " + address_ + ": bind: " + osText(code);
  }
  if (::listen(listener_, SOMAXCONN) != 0) {
    int code = errno;
    ::close(listener_);
    listener_ = -1;
    return "listen tcp " + address_ + ": listen: " + osText(code);
  }
  address_ = localAddress().text();
  return std::nullopt;
}

socketAddress server::localAddress() const { return socketAddress::localOf(listener_); }

void server::acceptFailed(const std::string& text) {
  {
    std::lock_guard lock(failureMutex_);
    if (failure_.empty()) failure_ = text;
  }
  stop();
}

std::string server::run() {
  if (!stopping_ && !workers_.empty()) {
    auto holdToCore = [this](std::size_t i) {
      // A loop thread is woken for almost every request; under the usual
      // policy each wake-up preempts whatever runs on its core, often a
      // client of ours, and the switches cost more than the system calls.
      // Under the batch policy it waits for its turn instead: with clients
      // on the same cores, CPU per request fell 2-15% and context switches
      // per request fell from about 0.2 to 0.005-0.09. Nothing observable
      // depends on it, so a refusal is ignored.
      sched_param none{};
      ::sched_setscheduler(0, SCHED_BATCH, &none);
      if (coreOfWorker_.empty()) return;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(coreOfWorker_[i], &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      threads.emplace_back([this, i, holdToCore, w = workers_[i].get()] {
        holdToCore(i);
        w->accepting.watch();
        w->loop.run();
      });
    }
    holdToCore(0);
    workers_[0]->accepting.watch();
    workers_[0]->loop.run();
    for (auto& w : workers_) w->loop.stop();
    for (auto& t : threads) t.join();
  }
  // The connections go on this thread, after every loop has ended.
  std::lock_guard lock(failureMutex_);
  tearingDown_ = true;
  workers_.clear();
  return failure_;
}

void server::stop() {
  std::lock_guard lock(failureMutex_);
  stopping_ = true;
  for (auto& w : workers_) w->loop.stop();
}

}  // namespace pricelist::http
