#include "simnet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cdr.h"
#include "framewriter.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "router.h"
#include "rsapair.h"
#include "stream.h"
#include "systemservice.h"

namespace tbxsim {

namespace {
constexpr uint32_t kRouterExtra = 3;
constexpr uint32_t kCompressionLevel = 9;
// A message that keeps failing this often in one turn is given up: each
// failure takes a hop out of the routes, so real routes never need as many.
constexpr int kMaxTries = 64;
constexpr uint32_t kBaseAddress = 0x7F000000;  // 127.0.0.0/8: never a real peer

int64_t toMicros(std::chrono::microseconds d) { return d.count(); }

// A frame whose body goes as it is, as a sender's does when compression
// would not shrink it.
bool writePlainFrame(const uint8_t* body, size_t size, uint32_t flags, TBXFrame& frame) {
  if (size == 0 || size > TBXP_MAX_BODY) return false;
  frame.header.version = TBXP_VERSION;
  frame.header.wireSize = static_cast<uint32_t>(size);
  frame.header.plainSize = static_cast<uint32_t>(size);
  frame.header.flags = flags;
  TBXOutputCDR head(TBXNetFrameHeader::kWireSize);
  TBXStream stream(head);
  frame.header.serial(stream);
  frame.bytes.assign(head.data(), head.data() + head.length());
  frame.bytes.insert(frame.bytes.end(), body, body + size);
  return true;
}
}  // namespace

struct SimNetwork::Event {
  enum Kind { kSend, kLocal, kArrive, kTimer } kind = kSend;
  int64_t at = 0;
  uint64_t sequence = 0;
  uint32_t node = 0;         // where it happens
  uint32_t from = 0;         // arrive: the sending node
  uint32_t incarnation = 0;  // of `node` when scheduled
  uint32_t fromIncarnation = 0;
  TBXScheduler::TimerId timer = 0;
  std::unique_ptr<TBXMessage> message;
  std::vector<uint8_t> frame;
};

namespace {
struct Later {
  template <class D>
  bool operator()(const D& a, const D& b) const {
    return a.at != b.at ? a.at > b.at : a.sequence > b.sequence;
  }
};
}  // namespace

// ------------------------------------------------------------------ SimNode

SimNode::SimNode(SimNetwork& net, uint32_t index, const TBXOBJID& id,
                 std::unique_ptr<TBXRSAPair> key)
    : net_(net), index_(index), id_(id), key_(std::move(key)) {
  // The store's hash key follows from the id, so its iteration order (which
  // orders scans, gateway and relay choices) replays with the seed.
  const TBXKeyedIdHash hash(tbxSipHash24(0, 0, id_.data(), TBXOBJID::kSize),
                            tbxSipHash24(1, 1, id_.data(), TBXOBJID::kSize));
  store_ = std::make_unique<TBXObjectStore>(id_, net_.clock_, hash);
}

SimNode::~SimNode() { stop(); }

TBXIPv4 SimNode::address() const { return TBXIPv4(kBaseAddress + 1 + index_, kPort); }


void SimNode::start(uint64_t randomSeed, const TBXOBJID& sessionKey) {
  adapter_ = std::make_unique<TBXObjectStoreRouterAdapter>(*store_);
  router_ = std::make_unique<TBXStandardRouter>(id_, *adapter_, kRouterExtra);
  TBXEngine::Setup setup;
  setup.store = store_.get();
  setup.router = router_.get();
  setup.transport = this;
  setup.scheduler = this;
  setup.timings = &net_.timings_;
  setup.keyPair = key_.get();
  setup.sessionKey = sessionKey;
  setup.bidirMode = &bidir_;
  setup.seed = randomSeed;
  engine_ = std::make_unique<TBXEngine>(setup);
  system_ = std::make_unique<TBXSystemService>(*engine_);
  if (!seedNodes_.empty()) seed(net_.nodeText(seedNodes_));
  if (net_.options_.joined) engine_->setJoined();
  for (const auto& install : net_.installers_) install(*this);
}

void SimNode::seed(const std::string& text) {
  engine_->seedRoutes(text);
  while (!router_->getNewlyAdded().isNull()) {
  }
}

void SimNode::stop() {
  if (!engine_) return;
  ++incarnation_;
  timers_.clear();
  // Waits end (their call-backs run) while the router still exists.
  system_.reset();
  engine_.reset();
  router_.reset();
  adapter_.reset();
}

bool SimNode::queue(std::unique_ptr<TBXMessage> message, bool local, uint32_t) {
  if (!message || !alive()) return false;
  auto event = std::make_unique<SimNetwork::Event>();
  event->kind = local ? SimNetwork::Event::kLocal : SimNetwork::Event::kSend;
  event->node = index_;
  event->incarnation = incarnation_;
  event->message = std::move(message);
  net_.schedule(std::move(event),
                net_.clock_.micros() + (local ? 0 : net_.sendBacklogMicros_[index_]));
  return true;
}

const TBXClock& SimNode::clock() const { return net_.clock_; }

bool SimNode::hasChannel(const TBXOBJID& id) { return net_.hasChannel(index_, id); }

TBXScheduler::TimerId SimNode::callAfter(std::chrono::milliseconds delay,
                                         std::function<void()> due) {
  if (!alive() || !due) return 0;
  const TimerId id = nextTimer_++;
  timers_.emplace(id, std::move(due));
  auto event = std::make_unique<SimNetwork::Event>();
  event->kind = SimNetwork::Event::kTimer;
  event->node = index_;
  event->incarnation = incarnation_;
  event->timer = id;
  net_.schedule(std::move(event),
                net_.clock_.micros() + std::max<int64_t>(delay.count(), 0) * 1000);
  return id;
}

void SimNode::cancel(TimerId id) { timers_.erase(id); }

// --------------------------------------------------------------- SimNetwork

SimNetwork::SimNetwork(Options options)
    : options_(options), clock_(options.startWallSeconds), random_(options.seed) {}

SimNetwork::~SimNetwork() {
  // Engines first: their ending waits may still look at the network.
  for (auto& node : nodes_) node->stop();
  events_.clear();
}

uint32_t SimNetwork::addNode() { return addNode(nullptr); }

uint32_t SimNetwork::addNode(std::unique_ptr<TBXRSAPair> key) {
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  TBXOBJID id = key ? key->getObjId() : random_.id();
  while (byId_.count(id) != 0) {
    if (key) throw std::invalid_argument("two simulated nodes with one key");
    id = random_.id();
  }
  nodes_.push_back(std::make_unique<SimNode>(*this, index, id, std::move(key)));
  byId_.emplace(id, index);
  byAddress_.emplace(nodes_.back()->address().address, index);
  group_.push_back(0);
  unreachable_.push_back(false);
  busy_.push_back(0.0);
  sendBacklogMicros_.push_back(0);
  links_.emplace_back();
  const uint64_t seed = random_.next();
  nodes_.back()->start(seed, random_.id());
  return index;
}

void SimNetwork::setUnreachable(uint32_t index, bool unreachable) {
  unreachable_.at(index) = unreachable;
}

void SimNetwork::setBusy(uint32_t index, double failingShare) { busy_.at(index) = failingShare; }

void SimNetwork::setSendBacklog(uint32_t index, std::chrono::microseconds wait) {
  sendBacklogMicros_.at(index) = toMicros(wait);
}

void SimNetwork::closeLinksTo(uint32_t index) {
  dropLinksWhere([index](uint32_t, uint32_t to) { return to == index; });
}

bool SimNetwork::hasChannel(uint32_t relay, const TBXOBJID& id) const {
  auto at = byId_.find(id);
  if (at == byId_.end() || !unreachable_[at->second]) return false;
  const Link* link = findLink(at->second, relay);
  return link != nullptr && link->bidir;
}

std::optional<uint32_t> SimNetwork::find(const TBXOBJID& id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::string SimNetwork::nodeText(const std::vector<uint32_t>& indices) const {
  std::string text;
  for (uint32_t i : indices) {
    const SimNode& n = *nodes_.at(i);
    text += n.id().toString() + ":" + n.address().addressText() + ":" +
            std::to_string(SimNode::kPort) + "\n";
  }
  return text;
}

void SimNetwork::seedFully() {
  std::vector<uint32_t> all(nodes_.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::string text = nodeText(all);
  for (auto& node : nodes_) {
    node->setSeedNodes(all);
    if (node->alive()) node->seed(text);
  }
}

void SimNetwork::seedRoutingLevels(size_t perCell) {
  const size_t n = nodes_.size();
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return nodes_[a]->id() < nodes_[b]->id(); });
  // The nodes of each prefix of one, two and three bytes, in id order.
  std::unordered_map<uint32_t, std::vector<uint32_t>> byPrefix[3];
  for (uint32_t i : order) {
    const TBXOBJID& id = nodes_[i]->id();
    uint32_t key = 0;
    for (unsigned level = 0; level < 3; ++level) {
      key = (key << 8) | id[level];
      byPrefix[level][key].push_back(i);
    }
  }
  for (size_t at = 0; at < n; ++at) {
    SimNode& node = *nodes_[order[at]];
    const TBXOBJID& id = node.id();
    std::vector<uint32_t> chosen;
    uint32_t prefix = 0;
    for (unsigned level = 0; level < 3; ++level) {
      for (uint32_t column = 0; column < 256; ++column) {
        if (column == id[level]) continue;
        auto it = byPrefix[level].find((prefix << 8) | column);
        if (it == byPrefix[level].end()) continue;
        const std::vector<uint32_t>& cell = it->second;
        for (size_t k = 0; k < perCell && k < cell.size(); ++k) {
          chosen.push_back(cell[random_.below(cell.size())]);
        }
      }
      prefix = (prefix << 8) | id[level];
    }
    for (size_t k = 1; k <= 2 && k < n; ++k) {
      chosen.push_back(order[(at + k) % n]);
      chosen.push_back(order[(at + n - k) % n]);
    }
    if (node.alive()) node.seed(nodeText(chosen));
    node.setSeedNodes(std::move(chosen));
  }
}

void SimNetwork::onNodeStart(std::function<void(SimNode&)> installer) {
  for (auto& node : nodes_) {
    if (node->alive()) installer(*node);
  }
  installers_.push_back(std::move(installer));
}

void SimNetwork::kill(uint32_t index) {
  SimNode& n = node(index);
  n.stop();
  dropLinksOf(index);
}

void SimNetwork::restart(uint32_t index) {
  SimNode& n = node(index);
  if (n.alive()) return;
  n.start(random_.next(), random_.id());
}

void SimNetwork::partition(const std::vector<std::vector<uint32_t>>& groups) {
  std::fill(group_.begin(), group_.end(), 0);
  uint32_t g = 1;
  for (const auto& members : groups) {
    for (uint32_t i : members) group_.at(i) = g;
    ++g;
  }
  // A cut breaks the connections across it (a write fails, an idle one
  // times out): frames after the heal open new links and prove their hop
  // again, which tells the receiver the sender's address anew.
  dropLinksWhere([this](uint32_t from, uint32_t to) { return group_[from] != group_[to]; });
}

void SimNetwork::heal() { std::fill(group_.begin(), group_.end(), 0); }

void SimNetwork::setLink(uint32_t from, uint32_t to, LinkProfile profile) {
  profiles_[linkKey(from, to)] = profile;
}

const LinkProfile& SimNetwork::profile(uint32_t from, uint32_t to) const {
  auto it = profiles_.find(linkKey(from, to));
  return it == profiles_.end() ? options_.link : it->second;
}

bool SimNetwork::reachable(uint32_t from, uint32_t to) const {
  return from != to && nodes_[to]->alive() && group_[from] == group_[to];
}

SimNetwork::Link* SimNetwork::findLink(uint32_t from, uint32_t to) {
  if (from >= links_.size() || to >= links_[from].size()) return nullptr;
  Link& link = links_[from][to];
  return link.open ? &link : nullptr;
}

const SimNetwork::Link* SimNetwork::findLink(uint32_t from, uint32_t to) const {
  return const_cast<SimNetwork*>(this)->findLink(from, to);
}

std::pair<SimNetwork::Link*, bool> SimNetwork::openLink(uint32_t from, uint32_t to) {
  std::vector<Link>& row = links_.at(from);
  if (to >= row.size()) row.resize(std::max<size_t>(nodes_.size(), to + 1));
  Link& link = row[to];
  const bool made = !link.open;
  if (made) {
    link = Link();
    link.open = true;
  }
  return {&link, made};
}

void SimNetwork::closeLink(uint32_t from, uint32_t to) {
  if (Link* link = findLink(from, to)) *link = Link();
}

void SimNetwork::dropLinksOf(uint32_t index) {
  if (index < links_.size()) std::vector<Link>().swap(links_[index]);
  for (uint32_t from = 0; from < links_.size(); ++from) closeLink(from, index);
}

void SimNetwork::dropLinksWhere(const std::function<bool(uint32_t from, uint32_t to)>& drop) {
  for (uint32_t from = 0; from < links_.size(); ++from) {
    for (uint32_t to = 0; to < links_[from].size(); ++to) {
      if (links_[from][to].open && drop(from, to)) closeLink(from, to);
    }
  }
}

bool SimNetwork::linkProved(uint32_t from, uint32_t to) const {
  const Link* link = findLink(from, to);
  return link != nullptr && !link->provedHop.isNull();
}

void SimNetwork::schedule(std::unique_ptr<Event> event, int64_t at) {
  event->at = at;
  event->sequence = sequence_++;
  events_.push_back(Due{at, event->sequence, std::move(event)});
  std::push_heap(events_.begin(), events_.end(), Later{});
}

void SimNetwork::fold(const void* data, size_t size) {
  // Eight bytes a step: every frame of a run passes here.
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    digest_ = (digest_ ^ word) * 0x100000001B3ull;
    digest_ ^= digest_ >> 29;
  }
  for (; i < size; ++i) {
    digest_ ^= bytes[i];
    digest_ *= 0x100000001B3ull;
  }
}

bool SimNetwork::step() {
  if (events_.empty()) return false;
  std::pop_heap(events_.begin(), events_.end(), Later{});
  std::unique_ptr<Event> event = std::move(events_.back().event);
  events_.pop_back();
  clock_.advanceTo(event->at);
  SimNode& n = *nodes_[event->node];
  switch (event->kind) {
    case Event::kSend:
      if (n.alive() && n.incarnation_ == event->incarnation) {
        sendTurn(n, std::move(event->message));
      }
      break;
    case Event::kLocal:
      if (n.alive() && n.incarnation_ == event->incarnation) {
        ++stats_.localDeliveries;
        n.engine().dispatch(std::move(event->message));
      }
      break;
    case Event::kArrive:
      arrive(*event);
      break;
    case Event::kTimer: {
      if (!n.alive() || n.incarnation_ != event->incarnation) break;
      auto it = n.timers_.find(event->timer);
      if (it == n.timers_.end()) break;  // cancelled
      std::function<void()> due = std::move(it->second);
      n.timers_.erase(it);
      due();
      break;
    }
  }
  return true;
}

void SimNetwork::runFor(std::chrono::microseconds span) {
  const int64_t until = clock_.micros() + toMicros(span);
  while (!events_.empty() && events_.front().at <= until) step();
  clock_.advanceTo(until);
}

bool SimNetwork::runUntil(const std::function<bool()>& done, std::chrono::microseconds limit) {
  const int64_t until = clock_.micros() + toMicros(limit);
  if (done()) return true;
  while (!events_.empty() && events_.front().at <= until) {
    step();
    if (done()) return true;
  }
  clock_.advanceTo(until);
  return done();
}

uint64_t SimNetwork::runUntilIdle(uint64_t maxEvents) {
  uint64_t ran = 0;
  while (ran < maxEvents && step()) ++ran;
  return ran;
}

// ------------------------------------------------------------- the wire

void SimNetwork::sendTurn(SimNode& n, std::unique_ptr<TBXMessage> message) {
  TBXEngine& engine = n.engine();
  for (int tries = 0; tries < kMaxTries; ++tries) {
    const TBXEngine::HopChoice choice = engine.route(*message, false);
    switch (choice.kind) {
      case TBXEngine::HopKind::ignore:
      case TBXEngine::HopKind::drop:
        ++stats_.dropped;
        return;
      case TBXEngine::HopKind::local:
        engine.handOver(std::move(message));
        return;
      case TBXEngine::HopKind::remote:
        break;
    }
    // One look-up serves both the send task's "is the hop known" and the
    // address the connection goes to.
    const TBXDirectoryObjectPtr hopObject = n.store().get(choice.hop);
    const bool known = static_cast<bool>(hopObject);
    bool slowPeer = false;
    if (known && transmit(n, choice.hop, hopObject, *message, true, slowPeer)) {
      engine.sentTo(choice.hop, *message);
      return;
    }
    ++stats_.sendFailures;
    const TBXEngine::SendFailure why =
        slowPeer ? TBXEngine::SendFailure::slowPeer : TBXEngine::SendFailure::unreachable;
    if (engine.sendFailed(choice.hop, *message, known, why) != TBXEngine::AfterFailure::retry) {
      return;
    }
  }
  ++stats_.dropped;
}

bool SimNetwork::transmit(SimNode& from, const TBXOBJID& hop, const TBXDirectoryObjectPtr& object,
                          TBXMessage& message, bool proofAllowed, bool& slowPeer) {
  // Connections go to the address the store holds for the hop, as a TCP
  // connection would: a node text with a wrong address reaches nobody.
  auto* hopNode = tbxAsNodeObject(object);
  if (hopNode == nullptr) return false;
  TBXIPv4 address;
  {
    std::lock_guard<std::recursive_mutex> guard(hopNode->pomGetTransactionLock());
    address = hopNode->getIpInfos();
  }
  // A channel the hop opened to this node carries its frames whatever
  // address the store holds for it (a relayed node is stored at its relay's).
  uint32_t to = 0;
  if (hasChannel(from.index(), hop)) {
    to = byId_.at(hop);
  } else {
    auto at = byAddress_.find(address.address);
    if (at == byAddress_.end() || address.port != SimNode::kPort) return false;
    to = at->second;
    if (nodes_[to]->id() != hop || unreachable_[to]) return false;
  }
  if (!reachable(from.index(), to)) return false;
  // A busy node is slow to take new connections; one that is open carries
  // on. Drawn only for busy nodes, so that other runs keep their course.
  if (busy_[to] > 0 && findLink(from.index(), to) == nullptr && random_.chance(busy_[to])) {
    slowPeer = true;
    return false;
  }

  auto [opened, made] = openLink(from.index(), to);
  Link& link = *opened;
  if (made && !from.proves()) {
    // Keyless nodes: the link stands proved from the start, and the
    // receiver learns the sender's address as a proved first frame tells it.
    link.provedHop = from.id();
    link.proofSent = true;
    if (nodes_[to]->alive()) nodes_[to]->store().addNode(from.id(), from.address(), false, true);
  }
  if (!link.proofSent && proofAllowed) from.engine().addHopProof(message, *hopNode);
  // As the send task does: a message asking for a signature leaves signed by
  // the node that made it.
  if ((message.getFlags() & MSGFLAG_SIGNED) != 0 && message.getServicePubKeySize() == 0 &&
      from.key_) {
    message.signServiceChunk(*from.key_);
  }

  // One buffer serves every frame: route answers run to kilobytes, and
  // growing a fresh buffer to that size for each cost more than the copy.
  TBXOutputCDR& out = wire_;
  out.clear();
  TBXStream stream(out);
  if (!message.serial(stream)) return true;  // cannot be encoded: gone, the hop is not at fault
  TBXFrame frame;
  const uint32_t flags = from.engine().bidirMode() ? TBXP_FLAG_BIDIR : 0;
  const bool framed =
      options_.compressFrames
          ? tbxWriteFrame(out.data(), out.length(), flags, kCompressionLevel, frame) ==
                TBXFrameWriteStatus::ok
          : writePlainFrame(out.data(), out.length(), flags, frame);
  if (!framed) return true;
  link.proofSent = true;
  ++stats_.framesSent;
  const uint32_t command = message.getCommand();
  ++stats_.framesByCommand[command];
  stats_.bytesByCommand[command] += frame.bytes.size();
  const LinkProfile& p = profile(from.index(), to);
  if (random_.chance(p.loss)) {
    ++stats_.framesLost;
    return true;
  }
  auto event = std::make_unique<Event>();
  event->kind = Event::kArrive;
  event->node = to;
  event->from = from.index();
  event->incarnation = nodes_[to]->incarnation_;
  event->fromIncarnation = from.incarnation_;
  event->frame = std::move(frame.bytes);
  schedule(std::move(event), clock_.micros() + toMicros(p.delay));
  return true;
}

void SimNetwork::inject(uint32_t from, uint32_t to, std::unique_ptr<TBXMessage> message,
                        bool withProof, uint32_t frameFlags) {
  SimNode& sender = node(from);
  TBXDirectoryObjectPtr object = sender.store().get(node(to).id());
  auto* hopNode = tbxAsNodeObject(object);
  if (withProof && hopNode != nullptr) sender.engine().addHopProof(*message, *hopNode);
  TBXOutputCDR out(512);
  TBXStream stream(out);
  message->serial(stream);
  TBXFrame frame;
  tbxWriteFrame(out.data(), out.length(), frameFlags, kCompressionLevel, frame);
  openLink(from, to);
  auto event = std::make_unique<Event>();
  event->kind = Event::kArrive;
  event->node = to;
  event->from = from;
  event->incarnation = nodes_[to]->incarnation_;
  event->fromIncarnation = sender.incarnation_;
  event->frame = std::move(frame.bytes);
  schedule(std::move(event), clock_.micros() + toMicros(profile(from, to).delay));
}

void SimNetwork::arrive(Event& event) {
  SimNode& to = *nodes_[event.node];
  const SimNode& from = *nodes_[event.from];
  Link* open = findLink(event.from, event.node);
  // A link broken while the frame travelled (either end stopped, or the
  // link was closed) loses it.
  if (!to.alive() || to.incarnation_ != event.incarnation ||
      from.incarnation_ != event.fromIncarnation || open == nullptr) {
    ++stats_.framesLost;
    return;
  }
  const uint32_t header[3] = {event.from, event.node, static_cast<uint32_t>(event.frame.size())};
  fold(&event.at, sizeof(event.at));
  fold(header, sizeof(header));
  fold(event.frame.data(), event.frame.size());

  const uint32_t peerAddress = from.address().address;
  TBXEngine& engine = to.engine();
  TBXTBXPState reader;
  reader.peerId = open->provedHop;
  reader.bidir = open->bidir;
  const int result = reader.feed(
      event.frame.data(), event.frame.size(),
      [&engine, peerAddress](TBXTBXPState& state, const uint8_t* body, uint32_t size) {
        return engine.receiveFrame(state, peerAddress, body, size);
      });
  // Looked up again: the receiving engine may have sent meanwhile, and a row
  // may have grown.
  if (Link* link = findLink(event.from, event.node)) {
    link->provedHop = reader.peerId;
    link->bidir = reader.bidir;
  }
  if (result == TBXP_CLOSE) {
    ++stats_.framesRefused;
    // Closing the link: the next frame opens a new one and proves again.
    closeLink(event.from, event.node);
    return;
  }
  ++stats_.framesDelivered;
}

}  // namespace tbxsim
