/*
 * Drives the resolver's coroutines on an event loop while lookups block on a thread pool, mostly
 * with a lookup function supplied by the test. A host goes through several gates: literals are
 * answered directly, malformed names are refused, and the rest need a free lookup slot and an
 * answer before the deadline. findTarget then judges the resulting addresses and picks one. Each
 * outcome is either a value or a Refusal with a reason and a message.
 */
#include "nettest/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "nettest/target.hpp"

namespace bv::nettest {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

// The loop outlives the pool, as in the agent: a lookup given up on still
// hands its answer to the loop when it returns.
struct Loops {
  // Members are destroyed in reverse order, so being declared before the pool keeps the loop alive
  // while the pool's destructor joins its threads.
  asio::io_context loop;
  asio::thread_pool pool{2};

  // Runs one coroutine on the loop to its end.
  template <class T>
  T run(asio::awaitable<T> work) {
    // An io_context that has run out of work stays stopped. Without the restart a second run()
    // would return at once, and get() below would wait for a coroutine that nobody runs.
    loop.restart();
    auto result = asio::co_spawn(loop, std::move(work), asio::use_future);
    loop.run();
    // Ready by now, since run() has finished the work; an exception thrown in the coroutine comes
    // out here.
    return result.get();
  }
};

// A resolved value gives a fixed marker, so a comparison with an expected refusal fails readably
// instead of throwing.
std::string refusalText(const Checked<Addresses>& resolved) {
  const auto* refusal = std::get_if<Refusal>(&resolved);
  return refusal == nullptr ? "(resolved)" : refusal->message;
}

TEST(Resolver, LiteralsAreTheirOwnAddressWithoutALookup) {
  Loops loops;
  std::atomic<int> lookups{0};
  Resolver resolver(loops.pool, 1, 1s, [&](const std::string&) -> Checked<Addresses> {
    ++lookups;
    return Refusal{Why::BadRequest, "looked up"};
  });
  // Brackets around an IPv6 literal are dropped, while a mapped IPv4 address stays in its mapped
  // form at this stage.
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8::5", "2001:db8::5"},
      {"[2001:db8::5]", "2001:db8::5"},
      {"::ffff:203.0.113.5", "::ffff:203.0.113.5"},
  };
  for (const auto& [host, address] : cases) {
    Checked<Addresses> resolved = loops.run(resolver.resolve(host));
    ASSERT_TRUE(std::holds_alternative<Addresses>(resolved)) << host << ": " << refusalText(resolved);
    EXPECT_EQ(std::get<Addresses>(resolved), Addresses{ip::make_address(address)}) << host;
  }
  EXPECT_EQ(lookups, 0);
}

TEST(Resolver, RefusesWhatIsNoNameBeforeLookingUp) {
  Loops loops;
  std::atomic<int> lookups{0};
  Resolver resolver(loops.pool, 1, 1s, [&](const std::string&) -> Checked<Addresses> {
    ++lookups;
    return Addresses{};
  });
  // The NUL row gives its length so that the NUL stays in the string. The 254 letters are one more
  // than a DNS name may have in text.
  const std::pair<std::string, const char*> cases[] = {
      {"", "no host given"},
      {"db 1", "not a host name or address"},
      {"db1\n", "not a host name or address"},
      {std::string("db\0", 3), "not a host name or address"},
      {std::string(254, 'a'), "not a host name or address"},
  };
  for (const auto& [host, message] : cases) {
    Checked<Addresses> resolved = loops.run(resolver.resolve(host));
    EXPECT_EQ(refusalText(resolved), message) << '"' << host << '"';
    // get_if and not get: if a host resolved by mistake, the check above has reported it and the
    // loop can go on to the next row.
    if (auto* refusal = std::get_if<Refusal>(&resolved)) {
      EXPECT_EQ(refusal->why, Why::BadRequest);
    }
  }
  EXPECT_EQ(lookups, 0);
}

TEST(Resolver, TheSystemResolverReadsTheHostsFile) {
  // localhost is in every hosts file, and only there: no packet leaves.
  Checked<Addresses> resolved = systemLookup("localhost");
  ASSERT_TRUE(std::holds_alternative<Addresses>(resolved)) << refusalText(resolved);
  const Addresses& addresses = std::get<Addresses>(resolved);
  EXPECT_TRUE(std::all_of(addresses.begin(), addresses.end(),
                          [](const ip::address& a) { return a.is_loopback(); }));
}

TEST(Resolver, GivesUpAtTheDeadlineAndCountsAStuckLookupAgainstTheLimit) {
  Loops loops;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  // The limit is one lookup although the pool has two threads, so the refusal of the second name
  // comes from the limit and not from a lack of threads. The fake blocks for stuck.test only.
  Resolver resolver(loops.pool, 1, 200ms, [&](const std::string& name) -> Checked<Addresses> {
    if (name == "stuck.test") released.wait();
    ++finished;
    return Addresses{ip::make_address("203.0.113.9")};
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusalText(loops.run(resolver.resolve("stuck.test"))),
            "cannot resolve stuck.test: no answer within 0.200 s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  // The lookup given up on still runs: no second one may start.
  Checked<Addresses> busy = loops.run(resolver.resolve("other.test"));
  EXPECT_EQ(refusalText(busy), "too many name lookups under way; try again later");
  EXPECT_EQ(std::get<Refusal>(busy).why, Why::Busy);
  // Lets the blocked lookup return, which is what frees the single slot.
  release.set_value();
  // Once it has returned, lookups run again.
  Checked<Addresses> later = busy;
  // The slot is freed on a pool thread at some moment after the release, so the test polls every
  // 10 ms. It starts from the earlier refusal, so at least one attempt is made, and gives up after
  // 30 s.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::holds_alternative<Refusal>(later) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    later = loops.run(resolver.resolve("other.test"));
  }
  ASSERT_TRUE(std::holds_alternative<Addresses>(later)) << refusalText(later);
  EXPECT_EQ(std::get<Addresses>(later), Addresses{ip::make_address("203.0.113.9")});
}

TEST(FindTarget, TheRuleJudgesWhatANameResolvedTo) {
  Loops loops;
  Resolver resolver(loops.pool, 1, 5s, [](const std::string& name) -> Checked<Addresses> {
    // A harmless-looking name that leads to loopback: the rule must look at the address, not at
    // the name.
    if (name == "sneaky.test") return Addresses{ip::make_address("127.0.0.1")};
    if (name == "both.test") {
      return Addresses{ip::make_address("::1"), ip::make_address("::ffff:203.0.113.4")};
    }
    return Refusal{Why::BadRequest, "cannot resolve " + name + ": name or service not known"};
  });
  auto find = [&](const char* host) {
    return loops.run(findTarget(resolver, host, std::nullopt));
  };
  Checked<ip::address> sneaky = find("sneaky.test");
  ASSERT_TRUE(std::holds_alternative<Refusal>(sneaky));
  EXPECT_EQ(std::get<Refusal>(sneaky).why, Why::NotAllowed);
  // The message and the address field give the address that was refused, not the name asked for.
  EXPECT_EQ(std::get<Refusal>(sneaky).message,
            "127.0.0.1 is a loopback address: tested only when network_tests.targets lists it");
  EXPECT_EQ(std::get<Refusal>(sneaky).address, "127.0.0.1");
  // The first address the rule allows, a mapped one as IPv4.
  Checked<ip::address> both = find("both.test");
  ASSERT_TRUE(std::holds_alternative<ip::address>(both));
  EXPECT_EQ(std::get<ip::address>(both), ip::make_address("203.0.113.4"));
  Checked<ip::address> unknown = find("unknown.test");
  ASSERT_TRUE(std::holds_alternative<Refusal>(unknown));
  // The lookup's own refusal keeps its reason and does not turn into NotAllowed.
  EXPECT_EQ(std::get<Refusal>(unknown).why, Why::BadRequest);
}

}  // namespace
}  // namespace bv::nettest
