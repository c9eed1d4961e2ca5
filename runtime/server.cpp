#include "runtime/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "runtime/limits.hpp"
#include "runtime/loop.hpp"
#include "runtime/loop_connections.hpp"

namespace pricelist::runtime {

namespace {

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

}  // namespace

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

unsigned loopsFor(std::size_t cores, std::uint64_t descriptorLimit, unsigned perLoop) {
  std::uint64_t allowed = descriptorLimit / (8 * std::uint64_t{std::max(perLoop, 1u)});
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cores, allowed)));
}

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

// What a loop does with the connections it accepts, and with failures.
class server::acceptor final : public acceptHandler {
 public:
  acceptor(server& owner, worker& self) : owner_(owner), self_(self) {}

  void accepted(ownedFd fd) override {
    // Read first: every loop's accept would otherwise write the one line.
    if (owner_.failures_.load(std::memory_order_relaxed) != 0)
      owner_.failures_.store(0, std::memory_order_relaxed);
    owner_.handOver(std::move(fd), self_);
  }

  bool acceptFailed(int code) override;

 private:
  static void retry(void* self);

  server& owner_;
  worker& self_;
};

struct server::worker {
  std::unique_ptr<eventLoop> loop;
  loopConnections connections;
  acceptor accepting;
  // Sockets accepted by another loop for this one, or served by another
  // until their client moved (with what it had read of them); `handed` is
  // the loop's own side of the swap, so that both keep their capacity.
  // Those still here when the server goes (the loop had stopped) close
  // with it.
  struct arrival {
    ownedFd fd;
    std::string read;
    bool moved;  // served by another loop before, not just accepted
  };
  std::mutex inboxMutex;
  std::vector<arrival> inbox;
  std::vector<arrival> handed;
  // Idle connections another loop asked this one to close, for descriptors.
  std::atomic<std::size_t> drainWanted{0};
  worker(server& owner, const http::router& routes, unsigned index, const serverOptions& options)
      : loop(eventLoop::make(options.engine)),
        connections(*loop, routes, owner.budget_, index, options.freshFor, options.lingerFor),
        accepting(owner, *this) {
    loop->onWake(&server::woken, this);
  }
  // The loop goes first: whatever its kernel side still refers to in the
  // connections ends with it.
  ~worker() { loop.reset(); }
};

void server::acceptor::retry(void* self) { static_cast<acceptor*>(self)->self_.loop->resumeAccepting(); }

bool server::acceptor::acceptFailed(int code) {
  // Out of descriptors: idle keep-alive connections make room (their
  // clients reconnect as a matter of course), then accept again at once.
  // Every loop's idle connections count: this loop's go now, the others'
  // when their loops next run.
  if (code == EMFILE || code == ENFILE) {
    if (self_.connections.closeIdle(idleClosedPerFailure) > 0) return true;
    for (auto& w : owner_.workers_) {
      if (w.get() == &self_) continue;
      w->drainWanted.fetch_add(idleClosedPerFailure, std::memory_order_relaxed);
      w->loop->wake();
    }
  }
  acceptFailure f =
      judgeAcceptFailure(code, owner_.failures_.fetch_add(1, std::memory_order_relaxed) + 1, owner_.address_);
  if (!f.transient) {
    self_.loop->pauseAccepting();
    owner_.acceptFailed(f.text);
    return false;
  }
  logLine(f.text);
  self_.loop->pauseAccepting();
  self_.loop->after(f.delay, &acceptor::retry, this);
  return false;
}

// Whichever loop the kernel woke for the listener accepts, and hands the
// connection on.
void server::handOver(ownedFd fd, worker& acceptedBy) {
  worker* chosen = nullptr;
  // With a loop held to each core, a connection goes to the loop of the core
  // that took its first packets: both ends of a loopback connection then
  // tend to run on one core, and the kernel's TCP work stays in its cache.
  if (!coreOfWorker_.empty()) {
    int loop = loopOnCore(coreOfPackets(fd.get()));
    if (loop >= 0) chosen = workers_[static_cast<std::size_t>(loop)].get();
  }
  // Otherwise it stays with the loop that accepted it: handing it to
  // another costs a wake-up of that loop (a system call here, a switch
  // there) for every connection, which with clients on other cores than the
  // loops' was most of what a fresh connection cost beyond the epoll
  // engine's (bench/README.md). A burst still spreads: every loop the
  // listener wakes accepts its share.
  worker& target = chosen ? *chosen : acceptedBy;
  if (&target == &acceptedBy) {
    target.connections.adopt(std::move(fd));
    return;
  }
  post(target, std::move(fd), {}, false);
}

void server::post(worker& target, ownedFd fd, std::string_view read, bool moved) {
  {
    std::lock_guard lock(target.inboxMutex);
    target.inbox.push_back({std::move(fd), std::string(read), moved});
  }
  target.loop->wake();
}

int server::loopOnCore(int core) const {
  for (std::size_t i = 0; i < coreOfWorker_.size(); ++i) {
    if (coreOfWorker_[i] == core) return static_cast<int>(i);
  }
  return -1;
}

// Clients on a core without a loop of its own, all of them on one loop: the
// answers a client thread waits for then leave in one loop's turn, and the
// first wakes it for the rest. Spread over every loop, each loop's answers
// came on their own, and with clients held to other cores than the loops',
// waking them was the largest share of a keep-alive request's CPU and the
// whole of what it cost beyond the io_uring floor's (bench/README.md).
// Such cores are given to the loops in turn as they are first seen, so that
// client threads on as many cores as there are loops get a loop each
// whatever their cores' numbers.
int server::loopServing(int core) const {
  int loop = loopOnCore(core);
  if (loop >= 0 || core < 0 || static_cast<std::size_t>(core) >= clientCores || coreOfWorker_.empty()) {
    return loop;
  }
  auto& slot = loopOfClientCore_[static_cast<std::size_t>(core)];
  std::int16_t given = slot.load(std::memory_order_relaxed);
  if (given >= 0) return given;
  auto next = static_cast<std::int16_t>(clientCoresSeen_.fetch_add(1, std::memory_order_relaxed) %
                                        coreOfWorker_.size());
  std::int16_t none = -1;
  return slot.compare_exchange_strong(none, next, std::memory_order_relaxed) ? next : none;
}

void server::moveTo(unsigned loop, ownedFd fd, std::string_view read) {
  post(*workers_[loop], std::move(fd), read, true);
}

void server::woken(void* w) {
  auto& self = *static_cast<worker*>(w);
  {
    std::lock_guard lock(self.inboxMutex);
    self.handed.swap(self.inbox);
  }
  for (auto& a : self.handed) {
    if (a.moved) {
      self.connections.adoptMoved(std::move(a.fd), a.read);
    } else {
      self.connections.adopt(std::move(a.fd));
    }
  }
  self.handed.clear();
  self.connections.resumeGranted();
  if (std::size_t n = self.drainWanted.exchange(0, std::memory_order_relaxed)) self.connections.closeIdle(n);
}

// The loops (and their descriptors) exist from here on, not from run(): a
// caller that counts or limits descriptors after making the server sees them.
server::server(const http::router& routes, unsigned threads, engineKind engine)
    : server(routes, serverOptions{.threads = threads, .engine = engine}) {}

server::server(const http::router& routes, const serverOptions& options)
    : routes_(routes), budget_(options.inputBudget, inputReserveBytes, [this](unsigned loop) {
        // Connections closed while the loops are torn down give room back;
        // nobody needs waking then.
        if (!tearingDown_ && loop < workers_.size()) workers_[loop]->loop->wake();
      }) {
  std::vector<int> cores = allowedCores();
  unsigned threads = options.threads;
  if (threads == 0) {
    std::size_t available = cores.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cores.size();
    rlimit files{};
    std::uint64_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                              ? files.rlim_cur
                              : UINT64_MAX;
    threads = loopsFor(available, limit, eventLoop::descriptorsPerLoop(options.engine));
  }
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers_.push_back(std::make_unique<worker>(*this, routes_, i, options));
    } catch (const std::exception&) {
      // Descriptors or memory ran short: the loops made so far serve.
      if (workers_.empty()) throw;
      break;
    }
  }
  // With one loop per core, each is held to its core, so that connections
  // can follow their packets: when accepted (handOver) and as their clients
  // move between cores (connection::clientMoved).
  if (workers_.size() > 1 && cores.size() == workers_.size()) {
    coreOfWorker_ = std::move(cores);
    for (auto& loop : loopOfClientCore_) loop.store(-1, std::memory_order_relaxed);
    for (auto& w : workers_) w->connections.followClients(*this);
  }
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
  // Answers leave in one write each; Nagle would only hold back chunk tails.
  // Accepted sockets take the option from the listener.
  ::setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

std::size_t server::openConnections() const {
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->connections.count();
  return n;
}

std::vector<std::size_t> server::openConnectionsByLoop() const {
  std::vector<std::size_t> n;
  for (const auto& w : workers_) n.push_back(w->connections.count());
  return n;
}

std::size_t server::answerCopiesHeld() const {
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->connections.copyMemoryHeld();
  return n;
}

socketAddress server::localAddress() const { return socketAddress::localOf(listener_); }

void server::acceptFailed(const std::string& text) {
  {
    std::lock_guard lock(failureMutex_);
    if (failure_.empty()) failure_ = text;
  }
  stop();
}

namespace {

// A thread's scheduling policy and the cores it may run on, as they were
// when made, given back when destroyed.
class threadSettingsKept {
 public:
  threadSettingsKept() {
    policy_ = ::sched_getscheduler(0);
    kept_ = policy_ >= 0 && ::sched_getparam(0, &param_) == 0 &&
            ::pthread_getaffinity_np(::pthread_self(), sizeof cores_, &cores_) == 0;
  }
  ~threadSettingsKept() {
    if (!kept_) return;
    ::sched_setscheduler(0, policy_, &param_);
    ::pthread_setaffinity_np(::pthread_self(), sizeof cores_, &cores_);
  }
  threadSettingsKept(const threadSettingsKept&) = delete;
  threadSettingsKept& operator=(const threadSettingsKept&) = delete;

 private:
  int policy_ = -1;
  sched_param param_{};
  cpu_set_t cores_{};
  bool kept_ = false;
};

}  // namespace

std::string server::run() {
  if (!stopping_ && !workers_.empty()) {
    threadSettingsKept caller;
    auto holdToCore = [this](std::size_t i) {
      // A loop thread is woken for almost every request; under the usual
      // policy each wake-up preempts whatever runs on its core, often a
      // client of ours, and the switches cost more than the system calls.
      // Under the batch policy it waits for its turn instead, which with
      // clients on the same cores cut both CPU and context switches per
      // request (bench/README.md). Nothing observable depends on it, so a
      // refusal is ignored.
      sched_param none{};
      ::sched_setscheduler(0, SCHED_BATCH, &none);
      if (coreOfWorker_.empty()) return;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(coreOfWorker_[i], &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    };
    // A loop that cannot start (its ring refused, say) ends serving with
    // its error rather than the process.
    auto serve = [this, holdToCore](std::size_t i) {
      worker& w = *workers_[i];
      holdToCore(i);
      try {
        w.loop->listen(listener_, w.accepting);
        w.loop->run();
      } catch (const std::exception& e) {
        acceptFailed("listen tcp " + address_ + ": " + e.what());
      }
    };
    for (auto& w : workers_) w->loop->acceptAlongside(workers_.size() > 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) threads.emplace_back(serve, i);
    serve(0);
    for (auto& w : workers_) w->loop->stop();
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
  for (auto& w : workers_) w->loop->stop();
}

}  // namespace pricelist::runtime
