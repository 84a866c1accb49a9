// The base of every service that runs on a node. The node knows a service by
// its name: it hands it the messages addressed to that name, the expiries of
// the timers it asked for, and asks it for its fragment of the status XML.
#pragma once

#include <string>

class TamberixNode;
class TBXMessage;

class TBXServiceHandler {
 public:
  enum prioType { PRIO_NORMAL = 0, PRIO_LOW = 1 };

  // Keeps the name and the node; registering is the subclass's business
  // (TamberixNode::registerHandler), usually from its own constructor.
  TBXServiceHandler(const std::string& serviceName, TamberixNode& node);
  // The node never deletes a service and has no way to forget one: a service
  // must outlive the node's shutdown.
  virtual ~TBXServiceHandler();
  TBXServiceHandler(const TBXServiceHandler&) = delete;
  TBXServiceHandler& operator=(const TBXServiceHandler&) = delete;

  // Called under the node lock right after the service entered the registry;
  // false makes the node take it out again. The base body answers true.
  virtual bool init() = 0;
  // Called on every registered service when the node shuts down, before the
  // network stops; the result is ignored. The base answers true.
  virtual bool finish();
  // One message for this service, on a service-message thread (one thread
  // per service at a time). On entry isTarget tells whether this node is the
  // message's target; on return true means the message ends here and false
  // that it goes on one hop. A false result at the target of a request that
  // asked for a failure answer sends that answer. The base body answers true.
  virtual bool handleMessage(TBXMessage& message, bool& isTarget) = 0;
  // One expiry of a timer set with TamberixNode::setTimer, on a reactor
  // thread; true keeps the timer, false ends it. The base answers true.
  virtual bool handleTimer(void* data);
  // The service's fragment of the node status XML; "#xml-error#" unless the
  // service has one.
  virtual std::string getXMLInfoString();

  const std::string& getName() const { return name; }

  // PRIO_LOW lowers the calling thread by a nice increment of 10 (up to the
  // system's cap); PRIO_NORMAL brings it back to the niceness the process had
  // when the library was loaded, as far as the system lets an unprivileged
  // thread raise itself again (otherwise it stays where it is).
  static void threadPriority(prioType prio);

  // The node the service runs on.
  TamberixNode& getNode() const { return node; }

 private:
  const std::string name;
  TamberixNode& node;
};
