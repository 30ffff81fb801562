#include "net/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/wait_until.h"
#include "platform/mutex.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 8081;
constexpr char kName[] = "monitor.example.test";

// A stand-in for getaddrinfo: every lookup waits until the gate opens, then
// answers 127.0.0.1 or fails as told. Shared with the lookup threads, which
// may outlive the test's view of them.
class Gate {
 public:
  LookupAnswer Lookup(uint16_t port) {
    calls_.fetch_add(1);
    bool fail;
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return open_; });
      fail = fail_;
    }
    if (fail) return LookupAnswer{EAI_NONAME, 0, {}};
    return SystemLookup("127.0.0.1", port, AI_NUMERICHOST);
  }
  void Open(bool fail = false) {
    {
      MutexLock lock(mu_);
      open_ = true;
      fail_ = fail;
    }
    cv_.NotifyAll();
  }
  int calls() const { return calls_.load(); }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  bool fail_ GUARDED_BY(mu_) = false;
  std::atomic<int> calls_{0};
};

class NameLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLookups(); }
  void TearDown() override {
    // No lookup thread may be left blocked behind the test.
    gate_->Open();
    EXPECT_TRUE(fakes::WaitUntil([&] { return lookups_->InFlight() == 0; }));
  }

  void ResetLookups() {
    lookups_ = std::make_unique<NameLookups>(
        [gate = gate_](const std::string&, uint16_t port) { return gate->Lookup(port); },
        [this] { return now_.load(); });
  }

  // A lookup that gives up after `bound`; its error, or "" on success.
  std::string Resolve(std::chrono::milliseconds bound = 200ms) {
    std::string err;
    addresses_.clear();
    if (lookups_->Resolve(kName, kPort, Clock::now() + bound, &addresses_, &err)) return "";
    return err;
  }

  static uint16_t PortOf(const SocketAddress& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port);
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::atomic<SteadyTime> now_{Clock::now()};
  std::unique_ptr<NameLookups> lookups_;
  std::vector<SocketAddress> addresses_;
};

TEST_F(NameLookupsTest, AnAddressNeedsNoLookup) {
  std::string err;
  for (const std::string host : {"127.0.0.1", "::1", ""}) {
    addresses_.clear();
    ASSERT_TRUE(lookups_->Resolve(host, kPort, Clock::now() + 1s, &addresses_, &err)) << host;
    ASSERT_FALSE(addresses_.empty()) << host;
    EXPECT_EQ(PortOf(addresses_[0]), kPort) << host;
  }
  EXPECT_EQ(gate_->calls(), 0);
}

TEST_F(NameLookupsTest, AnAnswerInTimeIsUsedAndAFailureSaysWhy) {
  gate_->Open();
  EXPECT_EQ(Resolve(5s), "");
  ASSERT_EQ(addresses_.size(), 1u);
  EXPECT_EQ(addresses_[0].family, AF_INET);
  EXPECT_EQ(PortOf(addresses_[0]), kPort);

  gate_ = std::make_shared<Gate>();
  ResetLookups();
  gate_->Open(/*fail=*/true);
  EXPECT_EQ(Resolve(5s), std::string("dial tcp: lookup ") + kName + ": name or service not known");
}

// Silent name servers: the caller gets its answer at the deadline, and the
// answer that comes later waits for the next attempt, which uses it once.
TEST_F(NameLookupsTest, ALateAnswerEndsNothingAndServesTheNextAttemptOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(Resolve(), std::string("dial tcp: lookup ") + kName + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(lookups_->InFlight(), 1);

  gate_->Open();
  ASSERT_TRUE(fakes::WaitUntil([&] { return lookups_->InFlight() == 0; }));
  EXPECT_EQ(Resolve(), "");
  ASSERT_EQ(addresses_.size(), 1u);
  EXPECT_EQ(PortOf(addresses_[0]), kPort);
  EXPECT_EQ(gate_->calls(), 1);  // not asked again

  EXPECT_EQ(Resolve(), "");
  EXPECT_EQ(gate_->calls(), 2);  // the kept answer went with its one use
}

TEST_F(NameLookupsTest, ALateFailureOrAStaleAnswerIsNotKept) {
  struct Case {
    std::string name;
    bool fail;
    std::chrono::seconds later;  // the steady clock's move before the next attempt
  };
  const std::vector<Case> cases = {
      {"failure", true, 0s},
      {"answer older than a minute", false, NameLookups::kKeepLateAnswer + 1s},
  };
  for (const Case& c : cases) {
    gate_ = std::make_shared<Gate>();
    ResetLookups();
    EXPECT_NE(Resolve(), "") << c.name;
    gate_->Open(c.fail);
    ASSERT_TRUE(fakes::WaitUntil([&] { return lookups_->InFlight() == 0; })) << c.name;
    now_.store(now_.load() + c.later);
    Resolve();
    EXPECT_EQ(gate_->calls(), 2) << c.name << ": asked again";
  }
}

// Lookups left running are capped: the next attempt fails at once, without a
// thread, until one of them ends.
TEST_F(NameLookupsTest, LookupsLeftRunningAreCapped) {
  for (int i = 0; i < NameLookups::kMaxInFlight; ++i) {
    EXPECT_EQ(Resolve(20ms), std::string("dial tcp: lookup ") + kName + ": i/o timeout");
  }
  ASSERT_TRUE(fakes::WaitUntil([&] { return gate_->calls() == NameLookups::kMaxInFlight; }));
  const auto start = Clock::now();
  EXPECT_EQ(Resolve(10s),
            std::string("dial tcp: lookup ") + kName + ": 4 earlier lookups still unanswered");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(lookups_->InFlight(), NameLookups::kMaxInFlight);
  EXPECT_EQ(gate_->calls(), NameLookups::kMaxInFlight);

  gate_->Open();
  ASSERT_TRUE(fakes::WaitUntil([&] { return lookups_->InFlight() == 0; }));
  EXPECT_EQ(Resolve(), "");  // a kept answer
  EXPECT_EQ(Resolve(), "");  // a new lookup
  EXPECT_EQ(gate_->calls(), NameLookups::kMaxInFlight + 1);
}

// The lookup thread keeps what it shares with the caller alive: it may end
// after the NameLookups that started it is gone.
TEST_F(NameLookupsTest, ALookupMayOutliveItsOwner) {
  std::weak_ptr<Gate> seen = gate_;
  EXPECT_NE(Resolve(20ms), "");
  lookups_.reset();
  const std::shared_ptr<Gate> gate = std::move(gate_);
  gate_ = std::make_shared<Gate>();
  ResetLookups();
  gate->Open();
  // Its closure, and the resolver in it, go when the thread ends.
  ASSERT_TRUE(fakes::WaitUntil([&] { return seen.use_count() == 1; }));
  EXPECT_EQ(gate->calls(), 1);
}

}  // namespace
}  // namespace orvel
