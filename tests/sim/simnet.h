// A simulated overlay: N nodes in one process and one thread, each a real
// engine with its own store and router, joined by an in-memory network with
// per-link delay, loss and partitions, on a virtual clock. Everything comes
// from one seed, so a run is replayed exactly; the digest of the delivered
// frames tells two runs apart. Frames travel as the wire carries them
// (encoded, framed, read back through the frame reader), and links prove
// their hop as TLS links do: with real hop proofs for nodes made from key
// pairs, or taken as proved for keyless nodes (thousands of nodes cannot
// each have a 4096-bit key).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "dirobject.h"
#include "engine.h"
#include "engineio.h"
#include "framereader.h"
#include "ipv4.h"
#include "objid.h"
#include "random.h"
#include "timings.h"

class TBXObjectStore;
class TBXObjectStoreRouterAdapter;
class TBXRSAPair;
class TBXStandardRouter;
class TBXSystemService;

namespace tbxsim {

// Virtual time, in microseconds since the simulation began.
class SimClock : public TBXClock {
 public:
  explicit SimClock(int64_t startWallSeconds) : start_(startWallSeconds) {}
  int64_t now() const override { return start_ + micros_ / 1'000'000; }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(micros_));
  }
  int64_t micros() const { return micros_; }
  void advanceTo(int64_t micros) {
    if (micros > micros_) micros_ = micros;
  }

 private:
  int64_t start_;
  int64_t micros_ = 0;
};

struct LinkProfile {
  std::chrono::microseconds delay{std::chrono::milliseconds(20)};
  double loss = 0.0;  // share of frames lost on the way
};

class SimNetwork;

// One simulated node: a real engine with its store and router; the network
// is its transport and scheduler.
class SimNode : public TBXTransport, public TBXScheduler {
 public:
  static constexpr uint16_t kPort = 4100;

  SimNode(SimNetwork& net, uint32_t index, const TBXOBJID& id, std::unique_ptr<TBXRSAPair> key);
  ~SimNode() override;
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  uint32_t index() const { return index_; }
  const TBXOBJID& id() const { return id_; }
  TBXIPv4 address() const;
  bool alive() const { return engine_ != nullptr; }
  bool proves() const { return key_ != nullptr; }
  // Valid while the node is alive.
  TBXEngine& engine() { return *engine_; }
  TBXSystemService& systemService() { return *system_; }
  TBXStandardRouter& router() { return *router_; }
  // The store survives a kill: it is the node's data.
  TBXObjectStore& store() { return *store_; }
  void setBidirMode(bool on) { bidir_ = on; }

  // The nodes whose node text seeds its routes (again after each restart).
  void setSeedNodes(std::vector<uint32_t> indices) { seedNodes_ = std::move(indices); }
  const std::vector<uint32_t>& seedNodes() const { return seedNodes_; }

  // TBXTransport
  bool queue(std::unique_ptr<TBXMessage> message, bool local, uint32_t timeoutSeconds) override;
  bool hasChannel(const TBXOBJID& id) override;
  uint16_t listenPort() const override { return kPort; }
  // TBXScheduler
  const TBXClock& clock() const override;
  TimerId callAfter(std::chrono::milliseconds delay, std::function<void()> due) override;
  void cancel(TimerId id) override;

 private:
  friend class SimNetwork;
  void start(uint64_t randomSeed, const TBXOBJID& sessionKey);
  void stop();
  // Seeds the routes from a node text. The queue of newly added hops is
  // emptied, as the maintenance cycle that reads it would.
  void seed(const std::string& text);

  SimNetwork& net_;
  const uint32_t index_;
  const TBXOBJID id_;
  std::unique_ptr<TBXRSAPair> key_;
  std::unique_ptr<TBXObjectStore> store_;
  std::unique_ptr<TBXObjectStoreRouterAdapter> adapter_;
  std::unique_ptr<TBXStandardRouter> router_;
  std::unique_ptr<TBXEngine> engine_;
  // After the engine, so that its handlers go before the engine does.
  std::unique_ptr<TBXSystemService> system_;
  std::atomic<bool> bidir_{false};
  std::vector<uint32_t> seedNodes_;
  uint32_t incarnation_ = 0;
  std::unordered_map<TimerId, std::function<void()>> timers_;
  TimerId nextTimer_ = 1;
};

class SimNetwork {
 public:
  struct Options {
    uint64_t seed = 1;
    LinkProfile link;
    int64_t startWallSeconds = 1'700'000'000;
    // Every node counts as joined from the start (its router as filled).
    bool joined = true;
    // Large bodies are bzip2-compressed as the send task does. Scenarios at
    // scale turn it off: the receiver reads either form, and compressing
    // every route table a node answers with costs more than all the rest.
    bool compressFrames = true;
  };
  struct Stats {
    uint64_t framesSent = 0;       // handed to a link
    uint64_t framesDelivered = 0;  // accepted by the receiving engine
    uint64_t framesRefused = 0;    // refused: the link was closed
    uint64_t framesLost = 0;       // lost on a link, or to a dead node
    uint64_t sendFailures = 0;     // no link to the hop (dead, partitioned, unknown)
    uint64_t dropped = 0;          // routed nowhere
    uint64_t localDeliveries = 0;  // handed to a node's own handling
    // Frames handed to a link and their wire bytes, by message command.
    std::map<uint32_t, uint64_t> framesByCommand;
    std::map<uint32_t, uint64_t> bytesByCommand;
  };

  explicit SimNetwork(Options options);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // A node with a random id whose links are taken as proved, or one whose id
  // is the key's and whose links carry real hop proofs.
  uint32_t addNode();
  uint32_t addNode(std::unique_ptr<TBXRSAPair> key);
  size_t size() const { return nodes_.size(); }
  SimNode& node(uint32_t index) { return *nodes_.at(index); }
  std::optional<uint32_t> find(const TBXOBJID& id) const;

  // The node text of the given nodes ("<id>:<address>:<port>" lines).
  std::string nodeText(const std::vector<uint32_t>& indices) const;
  // Every node's routes from a node text of all the others.
  void seedFully();
  // Every node's routes from a node text shaped as a joined node's routing
  // levels: for each level, up to `perCell` random nodes of each column that
  // share the node's prefix above that level, and its two neighbours on
  // either side in id order (for networks too large for full texts).
  void seedRoutingLevels(size_t perCell);

  // Called with each node whenever its engine starts (when it is added and
  // at each restart), for instance to register the protocol's handlers with
  // the new engine; runs at once for the nodes already alive.
  void onNodeStart(std::function<void(SimNode&)> installer);

  // The node stops (its timers and links go, its waits end); its store stays.
  void kill(uint32_t index);
  // The node starts again with the store it had, its routes seeded again.
  void restart(uint32_t index);
  // Nodes in different groups cannot reach each other; heal() ends it.
  void partition(const std::vector<std::vector<uint32_t>>& groups);
  void heal();
  // Nobody can open a link to the node (a node behind a closed firewall):
  // frames reach it only over a link it opened itself in BIDIR mode (a
  // channel), back the other way.
  void setUnreachable(uint32_t index, bool unreachable);
  // The node's machine is busy: of the connections other nodes open to it,
  // this share fails as one whose handshake timed out would (the sender sees
  // a send failure to a slow peer; nothing arrives), while the node itself
  // lives on, sending and answering what does reach it. 0 ends it.
  void setBusy(uint32_t index, double failingShare);
  // The node's own send queues are backed up: whatever it sends to other
  // nodes waits this long before its send side takes it. 0 ends it.
  void setSendBacklog(uint32_t index, std::chrono::microseconds wait);
  // Every link to the node closes (purged from the senders' connection
  // caches): the next frame to it opens a new one.
  void closeLinksTo(uint32_t index);
  // Whether node `relay` holds a channel opened by the node of that id.
  bool hasChannel(uint32_t relay, const TBXOBJID& id) const;
  void setLink(uint32_t from, uint32_t to, LinkProfile profile);

  // Sends a frame from one node to another directly, around the sender's
  // engine (for hostile frames): `withProof` adds the sender's hop proof.
  void inject(uint32_t from, uint32_t to, std::unique_ptr<TBXMessage> message, bool withProof,
              uint32_t frameFlags = 0);
  // Whether the receiver of from -> to holds a proved hop on that link.
  bool linkProved(uint32_t from, uint32_t to) const;

  // Runs the next event; false when none is left.
  bool step();
  // Runs every event due within `span` of virtual time from now.
  void runFor(std::chrono::microseconds span);
  // Runs until `done` holds (checked after each event) or `limit` of virtual
  // time has passed; whether it holds.
  bool runUntil(const std::function<bool()>& done, std::chrono::microseconds limit);
  // Runs until no event is left or `maxEvents` ran; the events run.
  uint64_t runUntilIdle(uint64_t maxEvents = ~uint64_t(0));

  SimClock& clock() { return clock_; }
  const TBXTimings& timings() const { return timings_; }
  TBXTimings& timings() { return timings_; }
  const Stats& stats() const { return stats_; }
  uint64_t digest() const { return digest_; }
  TBXRandom& random() { return random_; }
  size_t pendingEvents() const { return events_.size(); }

 private:
  friend class SimNode;
  struct Event;
  // What a link keeps between frames. Frames arrive whole, so each is read
  // by a frame reader of its own that carries the link's proved hop in and
  // out (a reader held per link would keep its buffers: thousands of nodes
  // have hundreds of thousands of links).
  struct Link {
    TBXOBJID provedHop;      // the receiving side's proved previous hop
    bool open = false;       // opened by a frame and not closed since
    bool bidir = false;      // a frame with the BIDIR flag came on it
    bool proofSent = false;  // the sending side proved itself on it
  };
  static uint64_t linkKey(uint32_t from, uint32_t to) { return (uint64_t(from) << 32) | to; }
  // The link from -> to, or null when none is open.
  Link* findLink(uint32_t from, uint32_t to);
  const Link* findLink(uint32_t from, uint32_t to) const;
  // The link from -> to, opened when it was not; whether it was just opened.
  std::pair<Link*, bool> openLink(uint32_t from, uint32_t to);
  void closeLink(uint32_t from, uint32_t to);

  void schedule(std::unique_ptr<Event> event, int64_t at);
  void sendTurn(SimNode& node, std::unique_ptr<TBXMessage> message);
  // Frames and sends to the hop, `object` being what the sender's store
  // holds under its id; false when the hop cannot be reached, `slowPeer`
  // telling whether its busy machine took the connection but not the frame.
  bool transmit(SimNode& from, const TBXOBJID& hop, const TBXDirectoryObjectPtr& object,
                TBXMessage& message, bool proofAllowed, bool& slowPeer);
  void arrive(Event& event);
  bool reachable(uint32_t from, uint32_t to) const;
  const LinkProfile& profile(uint32_t from, uint32_t to) const;
  void dropLinksOf(uint32_t index);
  void dropLinksWhere(const std::function<bool(uint32_t from, uint32_t to)>& drop);
  void fold(const void* data, size_t size);

  Options options_;
  SimClock clock_;
  TBXTimings timings_;
  TBXRandom random_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::unordered_map<TBXOBJID, uint32_t, TBXOBJIDHash> byId_;
  std::unordered_map<uint32_t, uint32_t> byAddress_;
  std::vector<uint32_t> group_;
  std::vector<bool> unreachable_;
  std::vector<double> busy_;
  std::vector<int64_t> sendBacklogMicros_;
  std::unordered_map<uint64_t, LinkProfile> profiles_;
  // The links by sending node, then by receiving node's index: a frame finds
  // its link at once, and a node that stops closes its own and is looked for
  // in the others' rows, rather than every link of the network being walked.
  // A row is as long as the network was when it last grew.
  std::vector<std::vector<Link>> links_;
  // An event waiting in the queue. Its time and order are kept beside it so
  // that keeping the heap in order never reads the events themselves: most of
  // them are cold in the cache by the time they are due.
  struct Due {
    int64_t at;
    uint64_t sequence;
    std::unique_ptr<Event> event;
  };
  std::vector<Due> events_;  // a heap, earliest first
  std::vector<std::function<void(SimNode&)>> installers_;
  TBXOutputCDR wire_{512};  // what transmit encodes a message into
  uint64_t sequence_ = 0;
  Stats stats_;
  uint64_t digest_ = 0xCBF29CE484222325ull;
};

}  // namespace tbxsim
