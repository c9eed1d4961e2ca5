// The event loop on each engine: what owners of sockets are told and when
// (never after close, released exactly once, output kept until sent), a
// socket let go of without closing it, heavy reads rationed per turn, timer
// order, and stopping. On io_uring, also that
// the ring refuses operations the engine does not use, and that the files it
// registers for sockets are reused and never required.

#include "runtime/loop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/uring_loop.hpp"
#include "support/engine.hpp"
#include "support/eventually.hpp"
#include "support/process_stats.hpp"

namespace pricelist::runtime {

// What tests see of an io_uring loop.
struct uringLoopTestAccess {
  // The ring of a loop that is not run, enabled by the test's thread as the
  // loop's own thread enables it when it runs: the entries the test makes go
  // through the ring as the engine made, registered and restricted it, and
  // only the test waits for their completions.
  static io_uring& enabledRing(uringLoop& loop) {
    loop.begin();
    return loop.ring_;
  }
  // The registered file a link's socket is served through, plus one; 0:
  // none.
  static std::uint32_t fileOf(streamLink& link) { return uringLoop::state(link).slot; }
};

namespace {

// The user data of a test's own entries, beyond any the engine's tags make.
constexpr std::uint64_t attemptTag = 0xA77E'0000'0000'0000;

using namespace std::chrono_literals;

// A connected pair of sockets: the loop holds `ours`, the test plays the
// peer on `theirs`.
struct socketPair {
  int ours = -1;
  int theirs = -1;
  socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~socketPair() {
    if (theirs >= 0) ::close(theirs);
  }
  void peerWrites(std::string_view bytes) const {
    [[maybe_unused]] ssize_t n = ::write(theirs, bytes.data(), bytes.size());
  }
};

// An owner that records what it is told; `onReceived` runs after the record.
class recorder final : public streamOwner {
 public:
  recorder(eventLoop& loop, std::string name, std::vector<std::string>& log)
      : loop_(loop), name_(std::move(name)), log_(log) {}
  ~recorder() {
    if (!closed_ && link.fd >= 0) ::close(link.fd);
  }

  void received(std::string_view bytes) override {
    log_.push_back(name_ + " received " + std::string(bytes));
    ++receives;
    if (onReceived) onReceived();
  }
  void peerEnded() override { log_.push_back(name_ + " ended"); }
  void sent() override {
    log_.push_back(name_ + " sent");
    if (onSent) onSent();
  }
  void broken() override { log_.push_back(name_ + " broken"); }
  void released() override {
    log_.push_back(name_ + " released");
    ++releases;
    if (onReleased) onReleased();
  }

  void close() {
    closed_ = true;
    loop_.close(link);
  }

  streamLink link;
  int receives = 0;
  int releases = 0;
  std::function<void()> onReceived, onSent, onReleased;

 private:
  eventLoop& loop_;
  std::string name_;
  std::vector<std::string>& log_;
  bool closed_ = false;
};

// The peer reading what the loop sends, every millisecond on the loop's own
// timer once started: whatever is there, and whether the end came (`ended`,
// when given).
struct peerDrainer {
  int fd;
  std::string* taken;
  bool* ended;
  eventLoop* loop;
  static void drain(void* self) {
    auto* d = static_cast<peerDrainer*>(self);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(d->fd, buf, sizeof buf)) > 0) d->taken->append(buf, static_cast<std::size_t>(n));
    if (n == 0 && d->ended) *d->ended = true;
    d->loop->after(1ms, drain, self);
  }
};

// A listening socket on a loopback port of the kernel's choosing, which the
// test closes; clients connect to it by connectClient().
struct loopbackListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  bool ok = false;
  loopbackListener() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  }
  // A connected client's descriptor, or -1.
  int connectClient() const {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }
};

class EventLoop : public ::testing::Test {
 protected:
  // Made in SetUp, which a pass skipped for want of a ring does not run.
  void SetUp() override { loop = eventLoop::make(engine); }

  const engineKind engine = testing::engineUnderTest();
  std::unique_ptr<eventLoop> loop;

  // Stops the loop after `limit` whatever happens, so that a test waiting
  // for something that never comes fails instead of hanging.
  void runAtMost(std::chrono::milliseconds limit) {
    loop->after(
        limit, [](void* l) { static_cast<eventLoop*>(l)->stop(); }, loop.get());
    loop->run();
  }
};

TEST_F(EventLoop, TheEngineIsTheOneAskedFor) { EXPECT_EQ(loop->engine(), engine); }

// Whichever of two readable sockets is told first closes the other: the
// other, whose arrival may be fetched in the same batch, hears nothing more
// but its release, once.
TEST_F(EventLoop, AStreamClosedInATurnIsToldNothingButItsRelease) {
  std::vector<std::string> log;
  socketPair pa, pb;
  recorder a(*loop, "a", log), b(*loop, "b", log);
  loop->open(a.link, pa.ours, a);
  loop->open(b.link, pb.ours, b);
  a.onReceived = [&] { b.close(); };
  b.onReceived = [&] { a.close(); };
  int released = 0;
  a.onReleased = b.onReleased = [&] {
    if (++released == 1) loop->stop();
  };
  loop->readStanding(a.link);
  loop->readStanding(b.link);
  pa.peerWrites("x");
  pb.peerWrites("y");
  runAtMost(5s);
  EXPECT_EQ(a.receives + b.receives, 1) << ::testing::PrintToString(log);
  EXPECT_EQ(a.releases + b.releases, 1) << ::testing::PrintToString(log);
}

// Output stays with its owner until the loop says it went, however long the
// peer takes to read it; then the owner hears sent() once.
TEST_F(EventLoop, OutputIsToldSentOnlyOnceThePeerHasTakenItAll) {
  std::vector<std::string> log;
  socketPair p;
  recorder r(*loop, "r", log);
  loop->open(r.link, p.ours, r);
  const std::string output(4 << 20, 'o');  // more than the socket buffers hold
  std::string taken;
  peerDrainer d{p.theirs, &taken, nullptr, loop.get()};
  r.onSent = [&] { loop->stop(); };
  loop->send(r.link, output);
  // The peer starts reading only later: nothing may be told sent before.
  loop->after(50ms, peerDrainer::drain, &d);
  runAtMost(10s);
  ASSERT_EQ(log, (std::vector<std::string>{"r sent"}));
  peerDrainer::drain(&d);  // what the last turn left
  loop->stop();
  EXPECT_EQ(taken.size(), output.size());
  EXPECT_EQ(taken, output);
  r.close();
}

// The last output (the owner closes once told it went) is followed by the
// end of the peer's input on io_uring before the owner closes, whether the
// socket took it at once or over many turns; on epoll the owner's close,
// made in the turn it is told, ends it.
TEST_F(EventLoop, TheLastOutputIsFollowedByTheEnd) {
  for (std::size_t size : {std::size_t{100}, std::size_t{4} << 20}) {
    std::vector<std::string> log;
    socketPair p;
    recorder r(*loop, "r", log);
    loop->open(r.link, p.ours, r);
    const std::string output(size, 'o');
    std::string taken;
    bool ended = false;
    peerDrainer d{p.theirs, &taken, &ended, loop.get()};
    r.onSent = [&] { loop->stop(); };
    loop->send(r.link, output, true);
    loop->after(1ms, peerDrainer::drain, &d);
    runAtMost(10s);
    ASSERT_EQ(log, (std::vector<std::string>{"r sent"})) << size;
    peerDrainer::drain(&d);
    EXPECT_EQ(taken, output) << size;
    EXPECT_EQ(ended, engine == engineKind::uring) << size << " bytes";
    // A stopped loop does not run again: the next size gets a loop of its
    // own, and the recorder closes the socket as it goes.
    loop = eventLoop::make(engine);
  }
}

// A loop idle for a while gives the pages of its receive buffers back (io_uring,
// within half a second of the last arrival): what arrives afterwards lands in
// fresh pages and is read whole.
TEST_F(EventLoop, ArrivalsAfterAnIdleSpellAreReadWhole) {
  std::vector<std::string> log;
  socketPair p;
  recorder r(*loop, "r", log);
  loop->open(r.link, p.ours, r);
  const std::string first(3000, 'f');
  const std::string second = std::string(1000, 's') + std::string(2000, 't');
  r.onReceived = [&] {
    if (r.receives == 2) loop->stop();
  };
  loop->readStanding(r.link);
  p.peerWrites(first);
  loop->after(
      2500ms,
      [](void* pair) {
        static_cast<socketPair*>(pair)->peerWrites(std::string(1000, 's') + std::string(2000, 't'));
      },
      &p);
  runAtMost(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"r received " + first, "r received " + second}));
  r.close();
}

// An accept that fails for want of descriptors goes to the handler; when
// the handler made room (true), the loop accepts again in the same turn,
// on either engine, rather than when the listener is next seen ready.
TEST_F(EventLoop, AnAcceptFailureWhoseRoomWasMadeIsRetriedAtOnce) {
#ifdef PRICELIST_UBSAN
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors";
#endif
  const loopbackListener listening;
  ASSERT_TRUE(listening.ok);
  const int listener = listening.fd;
  int client = listening.connectClient();
  ASSERT_GE(client, 0);

  struct handler final : acceptHandler {
    eventLoop* loop;
    std::vector<int> fillers;
    int turn = 0, failedInTurn = -1, acceptedInTurn = -1, error = 0;
    void accepted(ownedFd) override {
      acceptedInTurn = turn;
      loop->stop();
    }
    bool acceptFailed(int code) override {
      error = code;
      failedInTurn = turn;
      if (fillers.empty()) return false;
      ::close(fillers.back());
      fillers.pop_back();
      return true;
    }
  } h;
  h.loop = loop.get();
  loop->onTurnEnd([](void* self) { ++static_cast<handler*>(self)->turn; }, &h);
  {
    // Every descriptor below a lowered limit taken: the accept meets EMFILE.
    // The limit leaves one above the highest open so that there is always a
    // filler to close, and the fillers copy the listener, which is surely
    // open (standard input may not be, under a harness).
    int highest = 2;
    testing::forEachOpenDescriptor([&](int fd) { highest = std::max(highest, fd); });
    testing::descriptorLimit limit(static_cast<std::size_t>(highest) + 2);
    for (int fd; (fd = ::dup(listener)) >= 0;) h.fillers.push_back(fd);
    ASSERT_FALSE(h.fillers.empty());
    ASSERT_TRUE(loop->listen(listener, h));
    runAtMost(5s);
  }
  for (int fd : h.fillers) ::close(fd);
  EXPECT_EQ(h.error, EMFILE);
  EXPECT_GE(h.failedInTurn, 0);
  EXPECT_EQ(h.acceptedInTurn, h.failedInTurn);
  ::close(client);
  loop = eventLoop::make(engine);
  ::close(listener);
}

// A single read takes one arrival, after which reading is off until asked
// again; a peer that closes is heard as the end of input.
TEST_F(EventLoop, ReadOnceTakesOneArrivalAndTheEndIsHeard) {
  std::vector<std::string> log;
  socketPair p;
  recorder r(*loop, "r", log);
  loop->open(r.link, p.ours, r);
  struct asker {
    eventLoop* loop;
    recorder* r;
    bool asked = false;
    static void readAgain(void* self) {
      auto* a = static_cast<asker*>(self);
      a->asked = true;
      a->loop->readStanding(a->r->link);
    }
  } again{loop.get(), &r};
  bool secondBeforeAsked = false;
  r.onReceived = [&] {
    if (r.receives == 1) {
      p.peerWrites("second");
      ::shutdown(p.theirs, SHUT_WR);
      loop->after(30ms, asker::readAgain, &again);
    } else if (!again.asked) {
      secondBeforeAsked = true;
    }
  };
  loop->readOneArrival(r.link);
  p.peerWrites("first");
  loop->after(
      300ms, [](void* l) { static_cast<eventLoop*>(l)->stop(); }, loop.get());
  runAtMost(5s);
  EXPECT_FALSE(secondBeforeAsked);
  EXPECT_EQ(log, (std::vector<std::string>{"r received first", "r received second", "r ended"}));
  r.close();
}

// Heavy reads (into held space) are handed over at most heldReadsPerTurn a
// turn, and none is lost: those put off come in later turns without
// anything new arriving.
TEST_F(EventLoop, HeavyReadsAreRationedPerTurnAndThePutOffComeBack) {
  constexpr int sockets = 2 * eventLoop::heldReadsPerTurn + 3;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<socketPair>> pairs;
  std::vector<std::unique_ptr<recorder>> owners;
  std::vector<std::array<char, 64>> spaces(sockets);
  int turn = 0;
  std::vector<int> servedIn;
  for (int i = 0; i < sockets; ++i) {
    pairs.push_back(std::make_unique<socketPair>());
    owners.push_back(std::make_unique<recorder>(*loop, std::to_string(i), log));
    loop->open(owners.back()->link, pairs.back()->ours, *owners.back());
    owners.back()->onReceived = [&] { servedIn.push_back(turn); };
    pairs.back()->peerWrites("x");
  }
  // Every peer has written before the loop looks: the first turn finds all
  // of them ready.
  for (int i = 0; i < sockets; ++i) loop->readInto(owners[i]->link, spaces[i]);
  // Timers run once at the end of each turn: count turns, stop once all are
  // served (or after a bounded number of turns).
  // After the first turn every peer sends more: a read put off must still
  // hand over what it read, not what came after into the same space.
  struct turnCounter {
    eventLoop* loop;
    int* turn;
    std::vector<int>* servedIn;
    std::vector<std::unique_ptr<socketPair>>* pairs;
    static void tick(void* p) {
      auto* c = static_cast<turnCounter*>(p);
      if (static_cast<int>(c->servedIn->size()) == sockets || *c->turn == 1000) return c->loop->stop();
      if (++*c->turn == 1) {
        for (auto& pair : *c->pairs) pair->peerWrites("y");
      }
      c->loop->after(0ms, tick, p);
    }
  } counter{loop.get(), &turn, &servedIn, &pairs};
  loop->after(0ms, turnCounter::tick, &counter);
  runAtMost(10s);
  ASSERT_EQ(servedIn.size(), static_cast<std::size_t>(sockets));
  std::vector<int> perTurn(static_cast<std::size_t>(turn) + 1, 0);
  for (int t : servedIn) ++perTurn[static_cast<std::size_t>(t)];
  for (int n : perTurn) EXPECT_LE(n, static_cast<int>(eventLoop::heldReadsPerTurn));
  for (int i = 0; i < sockets; ++i) {
    EXPECT_EQ(spaces[i][0], 'x') << i;
  }
  for (auto& o : owners) o->close();
}

// More sockets than a ring has receive buffers all have bytes when the
// loop first asks to read them: those the kernel found no buffer for are
// read once the batch's buffers are back, and every socket is read once,
// whole. (They are opened from a timer: before the loop runs, a ring takes
// no more entries than fit in it.)
TEST_F(EventLoop, MoreArrivalsAtOnceThanReceiveBuffersAreAllRead) {
  constexpr std::size_t sockets = 1100;  // past a ring's receive buffers
  if (testing::raiseDescriptorLimit(4 * sockets) < 3 * sockets) GTEST_SKIP() << "too few descriptors";
  std::vector<std::string> log;
  std::vector<std::unique_ptr<socketPair>> pairs;
  std::vector<std::unique_ptr<recorder>> owners;
  std::vector<std::string> expected;
  std::size_t read = 0;
  for (std::size_t i = 0; i < sockets; ++i) {
    pairs.push_back(std::make_unique<socketPair>());
    ASSERT_GE(pairs.back()->ours, 0) << i;
    owners.push_back(std::make_unique<recorder>(*loop, std::to_string(i), log));
    owners.back()->onReceived = [&] {
      if (++read == sockets) loop->stop();
    };
    pairs.back()->peerWrites("request " + std::to_string(i));
    expected.push_back(std::to_string(i) + " received request " + std::to_string(i));
  }
  struct opener {
    eventLoop* loop;
    std::vector<std::unique_ptr<socketPair>>* pairs;
    std::vector<std::unique_ptr<recorder>>* owners;
    static void openAll(void* p) {
      auto* o = static_cast<opener*>(p);
      for (std::size_t i = 0; i < o->owners->size(); ++i) {
        recorder& r = *(*o->owners)[i];
        o->loop->open(r.link, (*o->pairs)[i]->ours, r);
        o->loop->readStanding(r.link);
      }
    }
  } open{loop.get(), &pairs, &owners};
  loop->after(0ms, opener::openAll, &open);
  runAtMost(10s);
  std::sort(log.begin(), log.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(log, expected);
  for (auto& o : owners) o->close();
}

// A socket the loop lets go of stays open: every byte the peer sent is
// either handed over before the release or still in the socket, in order;
// the owner hears nothing after its release; and another loop serves the
// socket from there. Let go of with reading off, on, or once, the last two
// right after the first arrival is handed over: with more waiting than one
// of a ring's receive buffers holds, a standing read has taken more in the
// same batch, which must still be handed over.
TEST_F(EventLoop, ADetachedSocketStaysOpenWithNoByteLost) {
  enum class reading { off, once, on };
  for (reading before : {reading::off, reading::once, reading::on}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto first = eventLoop::make(engine);
    std::vector<std::string> log;
    socketPair p;
    recorder r(*first, "r", log);
    auto letGo = [&] {
      p.peerWrites("two");
      first->detach(r.link);
    };
    r.onReceived = [&] {
      if (r.receives == 1) letGo();
    };
    r.onReleased = [&] { first->stop(); };
    struct starter {
      eventLoop* loop;
      recorder* r;
      int fd;
      reading mode;
      std::function<void()>* letGo;
      static void start(void* self) {
        auto* s = static_cast<starter*>(self);
        s->loop->open(s->r->link, s->fd, *s->r);
        if (s->mode == reading::on) s->loop->readStanding(s->r->link);
        if (s->mode == reading::once) s->loop->readOneArrival(s->r->link);
        if (s->mode == reading::off) (*s->letGo)();
      }
    };
    std::function<void()> letGoFn = letGo;
    starter start{first.get(), &r, p.ours, before, &letGoFn};
    const std::string one(6000, 'o');
    p.peerWrites(one);
    // From a timer: before a loop runs, a ring takes only what fits in it.
    first->after(0ms, starter::start, &start);
    first->after(
        5s, [](void* l) { static_cast<eventLoop*>(l)->stop(); }, first.get());
    first->run();
    ASSERT_EQ(r.releases, 1) << ::testing::PrintToString(log);
    ASSERT_EQ(log.back(), "r released");
    std::string handed;
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
      ASSERT_TRUE(log[i].starts_with("r received ")) << log[i];
      handed += log[i].substr(std::string_view("r received ").size());
    }
    if (before != reading::off) {
      EXPECT_FALSE(handed.empty());
    }
    std::string left;
    char buf[4096];
    for (ssize_t n; (n = ::read(p.ours, buf, sizeof buf)) > 0;) left.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(handed + left, one + "two");

    // The socket is open and served by the next loop.
    first.reset();
    auto next = eventLoop::make(engine);
    std::vector<std::string> nextLog;
    recorder s(*next, "s", nextLog);
    s.onReceived = [&] { next->stop(); };
    struct opener {
      eventLoop* loop;
      recorder* s;
      int fd;
      static void open(void* self) {
        auto* o = static_cast<opener*>(self);
        o->loop->open(o->s->link, o->fd, *o->s);
        o->loop->readStanding(o->s->link);
      }
    } open{next.get(), &s, p.ours};
    r.link.fd = -1;  // s owns it now
    p.peerWrites("three");
    next->after(0ms, opener::open, &open);
    next->after(
        5s, [](void* l) { static_cast<eventLoop*>(l)->stop(); }, next.get());
    next->run();
    EXPECT_EQ(nextLog, (std::vector<std::string>{"s received three"}));
    s.close();
  }
}

// A timer's argument: when it fires it records its id, and the one with id
// 30 stops the loop.
struct firing {
  eventLoop* loop;
  std::vector<int>* order;
  int id;
  static void record(void* p) {
    auto* c = static_cast<firing*>(p);
    c->order->push_back(c->id);
    if (c->id == 30) c->loop->stop();
  }
};

// Deadline order; equal deadlines in the order they were set; a timer set
// for after the loop stops never fires.
TEST_F(EventLoop, TimersFireInDeadlineThenSettingOrderAndNeverAfterTheLoopEnds) {
  std::vector<int> order;
  firing c30{loop.get(), &order, 30}, c10{loop.get(), &order, 10}, c20a{loop.get(), &order, 21},
      c20b{loop.get(), &order, 22}, c20c{loop.get(), &order, 23}, late{loop.get(), &order, 99};
  loop->after(30ms, firing::record, &c30);
  loop->after(10ms, firing::record, &c10);
  // Set in one go, their deadlines are the same to the clock's grain or
  // increasing: either way they fire in this order.
  loop->after(20ms, firing::record, &c20a);
  loop->after(20ms, firing::record, &c20b);
  loop->after(20ms, firing::record, &c20c);
  loop->after(30ms, firing::record, &late);  // due with the stopper, set after it
  loop->after(40ms, firing::record, &late);
  loop->run();
  EXPECT_EQ(order, (std::vector<int>{10, 21, 22, 23, 30}));
}

// A cancelled timer never fires, and its handle cannot cancel the timer
// that takes its slot next (a closed connection's old handle must not stop
// another connection's timer).
TEST_F(EventLoop, CancelledTimersNeverFireAndStaleHandlesCancelNothing) {
  std::vector<int> order;
  firing c10{loop.get(), &order, 10}, c20{loop.get(), &order, 20}, c30{loop.get(), &order, 30};
  timerHandle first = loop->after(10ms, firing::record, &c10);
  loop->cancel(first);
  timerHandle reused = loop->after(20ms, firing::record, &c20);  // takes the freed slot
  EXPECT_EQ(reused.slot, first.slot);
  loop->cancel(first);  // stale: must leave the new timer alone
  loop->after(30ms, firing::record, &c30);
  loop->cancel(timerHandle{});
  loop->run();
  EXPECT_EQ(order, (std::vector<int>{20, 30}));
}

// stop() from another thread ends a loop that waits for nothing; a loop
// stopped before it runs returns at once.
TEST_F(EventLoop, StopEndsTheLoopFromAnyThreadBeforeOrDuringRun) {
  std::atomic<bool> running{false};
  loop->after(
      0ms, [](void* r) { static_cast<std::atomic<bool>*>(r)->store(true); }, &running);
  std::thread stopper([&] {
    while (!running.load()) std::this_thread::yield();
    loop->stop();
  });
  loop->run();  // returns only once stopped: nothing else would wake it
  stopper.join();
  EXPECT_TRUE(loop->stopping());

  auto another = eventLoop::make(engine);
  another->stop();
  another->run();
  EXPECT_TRUE(another->stopping());
}

// Whether a thread of this process sleeps (state S in its stat).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " S ") == 0;
}

// Loops sharing a listener, all idle: each new connection is taken by the
// same loop, whose CPU and caches are still warm, not by each in turn (which
// woke the CPU that had slept longest for every connection).
TEST_F(EventLoop, OfIdleLoopsSharingAListenerOneTakesConnectionAfterConnection) {
  constexpr int loops = 3, connections = 12;
  const loopbackListener listening;
  ASSERT_TRUE(listening.ok);
  const int listener = listening.fd;

  struct counter final : acceptHandler {
    std::atomic<int> taken{0};
    void accepted(ownedFd) override { ++taken; }
    bool acceptFailed(int) override { return false; }
  };
  std::array<counter, loops> counters;
  std::array<std::unique_ptr<eventLoop>, loops> each;
  std::array<std::atomic<pid_t>, loops> tids{};
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) {
    each[i] = eventLoop::make(engine);
    each[i]->acceptAlongside(true);
    ASSERT_TRUE(each[i]->listen(listener, counters[i]));
  }
  for (int i = 0; i < loops; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = ::gettid();
      each[i]->run();
    });
  }
  auto total = [&] {
    int n = 0;
    for (const counter& c : counters) n += c.taken;
    return n;
  };
  auto allAsleep = [&] {
    return std::all_of(tids.begin(), tids.end(), [](const auto& t) { return t != 0 && asleep(t); });
  };
  for (int i = 0; i < connections; ++i) {
    // Every loop asleep first: the connection finds them all idle.
    ASSERT_TRUE(testing::eventually(allAsleep)) << i;
    int client = listening.connectClient();
    ASSERT_GE(client, 0) << i;
    ASSERT_TRUE(testing::eventually([&] { return total() == i + 1; })) << i;
    ::close(client);
  }
  for (auto& l : each) l->stop();
  for (auto& t : threads) t.join();
  std::vector<int> taken;
  for (const counter& c : counters) taken.push_back(c.taken);
  EXPECT_EQ(*std::max_element(taken.begin(), taken.end()), connections)
      << taken[0] << ", " << taken[1] << ", " << taken[2];
  ::close(listener);
}

// Ring operations are not seen by the system-call filter, so the ring must
// refuse what the engine never submits: an operation it has no use for (an
// open, for one), or one it uses with an entry flag it never sets. An
// operation it submits, on the same ring, goes through.
TEST(UringRestrictions, AnOperationOutsideTheEnginesListIsRefused) {
  if (!eventLoop::uringUsable()) GTEST_SKIP() << "io_uring is not usable here";
  struct attempt {
    const char* what;
    void (*prepare)(io_uring_sqe*);
    int expected;
  };
  const attempt attempts[] = {
      {"an open",
       [](io_uring_sqe* sqe) { io_uring_prep_openat(sqe, AT_FDCWD, "/etc/hostname", O_RDONLY, 0); }, -EACCES},
      {"a no-op", [](io_uring_sqe* sqe) { io_uring_prep_nop(sqe); }, -EACCES},
      // Refused before its descriptor is looked up: unrestricted, -EBADF.
      {"a read asked to go to a worker",
       [](io_uring_sqe* sqe) {
         static char byte;
         io_uring_prep_read(sqe, -1, &byte, 1, 0);
         sqe->flags |= IOSQE_ASYNC;
       },
       -EACCES},
      {"a cancel of nothing", [](io_uring_sqe* sqe) { io_uring_prep_cancel64(sqe, 12345, 0); }, -ENOENT},
  };
  constexpr unsigned count = std::size(attempts);
  auto loop = eventLoop::make(engineKind::uring);
  io_uring& ring = uringLoopTestAccess::enabledRing(dynamic_cast<uringLoop&>(*loop));
  for (unsigned i = 0; i < count; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    ASSERT_NE(sqe, nullptr);
    attempts[i].prepare(sqe);
    io_uring_sqe_set_data64(sqe, attemptTag + i);
  }
  std::array<int, count> results{};
  std::array<bool, count> completed{};
  unsigned seen = 0;
  // A guard against a ring that holds an entry back, not a measure.
  __kernel_timespec guard{};
  guard.tv_sec = 10;
  io_uring_cqe* cqe = nullptr;
  ASSERT_GE(io_uring_submit_and_wait_timeout(&ring, &cqe, count, &guard, nullptr), 0);
  unsigned head;
  unsigned advanced = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    ++advanced;
    std::uint64_t i = cqe->user_data - attemptTag;
    if (i >= count) continue;  // the engine's own
    results[i] = cqe->res;
    completed[i] = true;
    ++seen;
    if (cqe->res >= 0 && attempts[i].expected < 0) ::close(cqe->res);  // an open let through
  }
  io_uring_cq_advance(&ring, advanced);
  EXPECT_EQ(seen, count);
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_TRUE(completed[i]) << attempts[i].what;
    EXPECT_EQ(results[i], attempts[i].expected) << attempts[i].what;
  }
}

// A ring registers as many files for its sockets as the descriptor limit
// allows when it is made (here a small one): a socket beyond them is served
// through its descriptor, and a released socket's file is free for the next.
TEST(UringRegisteredFiles, SocketsBeyondThemAreServedAndReleasedOnesComeBack) {
  if (!eventLoop::uringUsable()) GTEST_SKIP() << "io_uring is not usable here";
  constexpr rlim_t slots = 96;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < slots) GTEST_SKIP() << "the descriptor limit is below " << slots;
  rlimit small = limit;
  small.rlim_cur = slots;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::unique_ptr<eventLoop> loop;
  try {
    loop = eventLoop::make(engineKind::uring);
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_TRUE(loop);

  // Two rounds in one run: each opens one socket more than there are files,
  // reads a byte from each, then closes them all; the second starts once
  // every socket of the first is released.
  constexpr std::size_t count = slots + 1;
  struct round {
    std::vector<std::unique_ptr<socketPair>> pairs;
    std::vector<std::unique_ptr<recorder>> owners;
    std::vector<std::uint32_t> slotOf;
    std::size_t received = 0, released = 0;
  };
  std::array<round, 2> rounds;
  std::vector<std::string> log;
  std::function<void(std::size_t)> open = [&](std::size_t n) {
    round& here = rounds[n];
    for (std::size_t i = 0; i < count; ++i) {
      here.pairs.push_back(std::make_unique<socketPair>());
      here.owners.push_back(std::make_unique<recorder>(*loop, std::to_string(i), log));
      recorder& r = *here.owners.back();
      r.onReceived = [&, n] {
        if (++rounds[n].received < count) return;
        for (auto& o : rounds[n].owners) o->close();
      };
      r.onReleased = [&, n] {
        if (++rounds[n].released < count) return;
        if (n + 1 < rounds.size()) return open(n + 1);
        loop->stop();
      };
      if (here.pairs.back()->ours < 0) return loop->stop();
      loop->open(r.link, here.pairs.back()->ours, r);
      here.slotOf.push_back(uringLoopTestAccess::fileOf(r.link));
      loop->readStanding(r.link);
      here.pairs.back()->peerWrites("x");
    }
  };
  open(0);
  loop->after(
      10s, [](void* l) { static_cast<eventLoop*>(l)->stop(); }, loop.get());
  loop->run();
  for (std::size_t n = 0; n < rounds.size(); ++n) {
    SCOPED_TRACE(n == 0 ? "first sockets" : "after all of the first were released");
    ASSERT_EQ(rounds[n].slotOf.size(), count);
    EXPECT_EQ(rounds[n].received, count);
    EXPECT_EQ(rounds[n].released, count);
    for (std::size_t i = 0; i < slots; ++i) EXPECT_NE(rounds[n].slotOf[i], 0u) << "socket " << i;
    EXPECT_EQ(rounds[n].slotOf[slots], 0u);
  }
}

}  // namespace
}  // namespace pricelist::runtime
