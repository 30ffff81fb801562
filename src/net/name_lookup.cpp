#include "net/name_lookup.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/ascii.h"
#include "platform/mutex.h"
#include "platform/url.h"

namespace orvel {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

std::string LookupError(const std::string& host, const std::string& reason) {
  return "dial tcp: lookup " + host + ": " + reason;
}

std::string AnswerError(const std::string& host, const LookupAnswer& answer) {
  std::string reason =
      answer.rc == EAI_SYSTEM ? ErrnoText(answer.sys_errno) : ::gai_strerror(answer.rc);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  return LookupError(host, reason);
}

// One lookup, shared by the caller that waits for it and the thread that runs it.
struct Pending {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;  // the caller gave up waiting
  LookupAnswer answer GUARDED_BY(mu);
};

// Waits for the lookup's answer until `deadline`; past it the lookup is left
// to its thread.
bool WaitForAnswer(Pending& pending, SteadyTime deadline, const std::string& host,
                   LookupAnswer* answer, std::string* err) {
  MutexLock lock(pending.mu);
  const auto done = [&pending]() REQUIRES(pending.mu) { return pending.done; };
  if (deadline == kNoDeadline) {
    pending.cv.Wait(pending.mu, done);
  } else if (!pending.cv.WaitUntil(pending.mu, deadline, done)) {
    pending.abandoned = true;
    *err = LookupError(host, "i/o timeout");
    return false;
  }
  *answer = std::move(pending.answer);
  return true;
}

}  // namespace

LookupAnswer SystemLookup(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  LookupAnswer answer;
  answer.rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &raw);
  answer.sys_errno = errno;
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (answer.rc != 0) return answer;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    answer.addresses.push_back(a);
  }
  return answer;
}

struct NameLookups::Shared {
  struct Late {
    std::vector<SocketAddress> addresses;
    SteadyTime until;
  };

  enum class Admission { kLateAnswer, kFull, kAdmitted };

  Shared(Resolver r, std::function<SteadyTime()> n) : resolver(std::move(r)), now(std::move(n)) {}

  // A late answer for `key` taken into *out, or the cap on lookups still
  // running reached, or a new lookup counted in.
  Admission TakeLateAnswerOrAdmit(const std::string& key, const std::string& host,
                                  std::vector<SocketAddress>* out, std::string* err) {
    MutexLock lock(mu);
    const SteadyTime at = now();
    std::erase_if(late, [&](const auto& entry) { return entry.second.until <= at; });
    if (const auto it = late.find(key); it != late.end()) {
      *out = std::move(it->second.addresses);
      late.erase(it);
      return Admission::kLateAnswer;
    }
    if (in_flight >= kMaxInFlight) {
      *err = LookupError(host, std::to_string(in_flight) + " earlier lookups still unanswered");
      return Admission::kFull;
    }
    ++in_flight;
    return Admission::kAdmitted;
  }

  // The admitted lookup on a detached thread of its own, which may outlive
  // the caller and the NameLookups: it holds `shared` and `pending`.
  static bool StartLookup(const std::shared_ptr<Shared>& shared,
                          const std::shared_ptr<Pending>& pending, const std::string& host,
                          uint16_t port, const std::string& key, std::string* err) {
    try {
      std::thread([shared, pending, host, port, key] {
        LookupAnswer late = shared->resolver(host, port);
        bool keep = false;
        {
          MutexLock lock(pending->mu);
          pending->done = true;
          keep = pending->abandoned && late.rc == 0 && !late.addresses.empty();
          if (!pending->abandoned) pending->answer = std::move(late);
        }
        pending->cv.NotifyAll();
        MutexLock lock(shared->mu);
        if (keep) shared->late[key] = {std::move(late.addresses), shared->now() + kKeepLateAnswer};
        --shared->in_flight;
      }).detach();
    } catch (const std::system_error& e) {
      MutexLock lock(shared->mu);
      --shared->in_flight;
      *err = LookupError(host, std::string("no thread for the lookup: ") + e.what());
      return false;
    }
    return true;
  }

  const Resolver resolver;
  const std::function<SteadyTime()> now;
  mutable Mutex mu;
  int in_flight GUARDED_BY(mu) = 0;
  // Successful answers that came after their caller had given up, by host
  // and port. At most one per server a dial went to.
  std::map<std::string, Late> late GUARDED_BY(mu);
};

NameLookups::NameLookups(Resolver resolver, std::function<SteadyTime()> now)
    : shared_(std::make_shared<Shared>(
          resolver
              ? std::move(resolver)
              : [](const std::string& host, uint16_t port) { return SystemLookup(host, port, 0); },
          now ? std::move(now) : [] { return SteadyClock::now(); })) {}

int NameLookups::InFlight() const {
  MutexLock lock(shared_->mu);
  return shared_->in_flight;
}

bool NameLookups::Resolve(const std::string& host, uint16_t port, SteadyTime deadline,
                          std::vector<SocketAddress>* out, std::string* err) {
  // An address, or the local machine, asks no name server: no thread needed.
  LookupAnswer answer = SystemLookup(host, port, host.empty() ? 0 : AI_NUMERICHOST);
  if (answer.rc == EAI_NONAME && !host.empty()) {
    const std::string key = JoinHostPort(host, port);
    switch (shared_->TakeLateAnswerOrAdmit(key, host, out, err)) {
      case Shared::Admission::kLateAnswer:
        return true;
      case Shared::Admission::kFull:
        return false;
      case Shared::Admission::kAdmitted:
        break;
    }
    const auto pending = std::make_shared<Pending>();
    if (!Shared::StartLookup(shared_, pending, host, port, key, err)) return false;
    if (!WaitForAnswer(*pending, deadline, host, &answer, err)) return false;
  }
  if (answer.rc != 0) {
    *err = AnswerError(host, answer);
    return false;
  }
  *out = std::move(answer.addresses);
  return true;
}

}  // namespace orvel
