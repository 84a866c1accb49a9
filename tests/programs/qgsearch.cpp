// A search client in a process of its own, serving its own callback objects
// over the wire (a client in the node's process would be served by local
// calls).
//
//   qgsearch ENDPOINT COMMAND...     ENDPOINT: corbaloc:iiop:1.2@HOST:PORT
//
// Commands, run in order, each printing one line (a failed call prints
// "EXC <name>"):
//   create                       a new search object from the factory: "created"
//   class TEXT | add TAG OP VALUE   setClassSet / add (OP a number): "ok"
//   addlong N                    add with a tag of N characters "x", OP 0 and
//                                the value "v" (too long for an argument): "ok"
//   perform CB SECONDS LOCAL NET performQuery2 with callback CB ("a", "b" or
//                                "nil"), flags 0 or 1: "returned" once it has
//   stop                         stopQuery: "stopped"
//   answer CB true|false|hang    how CB answers newItem from now on; "hang"
//                                holds the call until the next answer: "ok"
//   wait CB terminated SECONDS | wait CB items N SECONDS
//                                "waited", or "timeout" at the deadline
//   pause                        waits for SIGUSR1: "resumed"
//   time CB SECONDS LOCAL NET    performQuery2, then waits up to 120 s for the
//                                end: "first_us=F end_us=E items=N" (times from
//                                the call; F is -1 without a result)
// Callbacks print as they come: "CB item HEXID CLASS NAME" (texts UTF-8) and
// "CB terminated". "done" ends the output.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorvantelEasy.h"
#include "corbatext.h"
#include "objid.h"

namespace {

namespace KE = KorvantelEasy;
using Clock = std::chrono::steady_clock;

std::mutex outLock;
void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(outLock);
  std::cout << line << std::endl;
}

class Callback : public virtual POA_KorvantelEasy::EasySearchResultsCallback {
 public:
  explicit Callback(std::string name) : name_(std::move(name)) {}

  CORBA::Boolean newItem(const KE::TBXOBJID id, const char* className, const CORBA::WChar* name,
                         const CORBA::WChar*) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (items_ == 0) first_ = Clock::now();
    ++items_;
    say(name_ + " item " + TBXOBJID(reinterpret_cast<const uint8_t*>(&id[0])).toString() + " " + className + " " +
        corbaWStringToUtf8(name));
    changed_.notify_all();
    while (answer_ == "hang") changed_.wait(hold);
    return answer_ == "true";
  }
  void queryTerminated() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++terminated_;
    ended_ = Clock::now();
    say(name_ + " terminated");
    changed_.notify_all();
  }

  void answer(const std::string& how) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = how;
    changed_.notify_all();
  }
  bool waitItems(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return items_ >= n; });
  }
  bool waitTerminated(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return terminated_ > 0; });
  }
  std::string timing(Clock::time_point start) {
    std::lock_guard<std::mutex> hold(lock_);
    auto us = [&](Clock::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t - start).count());
    };
    return "first_us=" + (items_ ? us(first_) : std::string("-1")) + " end_us=" + (terminated_ ? us(ended_) : "-1") +
           " items=" + std::to_string(items_);
  }

 private:
  const std::string name_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string answer_ = "true";
  int items_ = 0;
  int terminated_ = 0;
  Clock::time_point first_, ended_;
};

CORBA::ORB_var orb;
std::string endpoint;
KE::EasySearch_var search;
std::map<std::string, Callback*> callbacks;  // owned by the POA
std::map<std::string, KE::EasySearchResultsCallback_var> callbackRefs;

Callback& callback(const std::string& name) {
  auto it = callbacks.find(name);
  if (it == callbacks.end()) throw std::runtime_error("no callback " + name);
  return *it->second;
}

KE::EasySearchResultsCallback_ptr callbackRef(const std::string& name) {
  if (name == "nil") return KE::EasySearchResultsCallback::_nil();
  callback(name);
  return callbackRefs.at(name).in();
}

std::string run(const std::vector<std::string>& a, size_t& i) {
  const std::string cmd = a.at(i++);
  try {
    if (cmd == "create") {
      CORBA::Object_var obj = orb->string_to_object((endpoint + "/EasySearchInterfaceFactory").c_str());
      KE::EasySearchInterfaceFactory_var factory = KE::EasySearchInterfaceFactory::_narrow(obj);
      search = factory->create();
      return CORBA::is_nil(search) ? "nil" : "created";
    }
    if (cmd == "class") {
      search->setClassSet(a.at(i++).c_str());
      return "ok";
    }
    if (cmd == "addlong") {
      const std::wstring tag(std::stoul(a.at(i++)), L'x');
      CORBA::WString_var wide = CORBA::wstring_dup(tag.c_str());
      search->add(wide, static_cast<KE::EasySearch::opType>(0), L"v");
      return "ok";
    }
    if (cmd == "add") {
      CORBA::WString_var tag = utf8ToCorbaWString(a.at(i++));
      const auto op = static_cast<KE::EasySearch::opType>(std::stoul(a.at(i++)));
      CORBA::WString_var value = utf8ToCorbaWString(a.at(i++));
      search->add(tag, op, value);
      return "ok";
    }
    if (cmd == "perform" || cmd == "time") {
      const std::string cb = a.at(i++);
      const auto seconds = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
      const bool local = a.at(i++) == "1";
      const bool network = a.at(i++) == "1";
      const auto start = Clock::now();
      search->performQuery2(callbackRef(cb), seconds, local, network);
      if (cmd == "perform") return "returned";
      callback(cb).waitTerminated(std::chrono::seconds(120));
      return callback(cb).timing(start);
    }
    if (cmd == "stop") {
      search->stopQuery();
      return "stopped";
    }
    if (cmd == "gone") {
      // The ORB lets a deactivated object go once the request that
      // deactivated it has returned, a moment after its reply.
      const auto until = Clock::now() + std::chrono::seconds(std::stoul(a.at(i++)));
      while (!search->_non_existent()) {
        if (Clock::now() >= until) return "still-there";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return "gone";
    }
    if (cmd == "answer") {
      Callback& cb = callback(a.at(i++));
      cb.answer(a.at(i++));
      return "ok";
    }
    if (cmd == "wait") {
      Callback& cb = callback(a.at(i++));
      const std::string what = a.at(i++);
      bool ok = false;
      if (what == "terminated") {
        ok = cb.waitTerminated(std::chrono::seconds(std::stoul(a.at(i++))));
      } else {
        const int n = std::stoi(a.at(i++));
        ok = cb.waitItems(n, std::chrono::seconds(std::stoul(a.at(i++))));
      }
      return ok ? "waited" : "timeout";
    }
    if (cmd == "pause") {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      int sig = 0;
      sigwait(&set, &sig);
      return "resumed";
    }
    return "bad-command " + cmd;
  } catch (const CORBA::Exception& e) {
    return std::string("EXC ") + e._name();
  } catch (const std::exception& e) {
    return std::string("ERR ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qgsearch ENDPOINT COMMAND...\n";
    return 2;
  }
  // Only "pause" takes SIGUSR1; every thread, the ORB's too, leaves it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Callbacks are served on loopback only, under the address itself (never a
  // host name that the node would have to look up).
  std::vector<std::string> orbArgs = {"qgsearch", "-ORBendPoint", "giop:tcp:127.0.0.1:"};
  std::vector<char*> orbArgv;
  for (auto& s : orbArgs) orbArgv.push_back(s.data());
  int orbArgc = static_cast<int>(orbArgv.size());
  orb = CORBA::ORB_init(orbArgc, orbArgv.data());
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  for (const char* name : {"a", "b"}) {
    auto* cb = new Callback(name);
    PortableServer::ObjectId_var id = poa->activate_object(cb);
    cb->_remove_ref();
    callbacks[name] = cb;
    callbackRefs[name] = cb->_this();
  }

  endpoint = argv[1];
  const std::vector<std::string> a(argv + 2, argv + argc);
  size_t i = 0;
  while (i < a.size()) say(run(a, i));
  say("done");
  // Let go of any callback still held, so the ORB can stop.
  for (auto& [name, cb] : callbacks) cb->answer("false");
  search = KE::EasySearch::_nil();
  orb->destroy();
  return 0;
}
