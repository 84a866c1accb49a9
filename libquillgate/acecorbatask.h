// The ORB host task: one ORB in the process, the root objects bound under
// their interface names, requests served by the ORB's own pool of five
// threads. One task runs at a time (the ORB is a process-wide singleton); a
// stopped task may be followed by a new one.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillgate.h"

class TamberixNode;

// One root object: its key and how its servant is made. The servant is
// handed to the root POA, which deletes it when it is deactivated.
struct QuillgateRoot {
  std::string key;
  std::function<PortableServer::Servant()> create;
};

class ACECorbaTask {
 public:
  // argv stays the caller's and must outlive the task.
  ACECorbaTask(int argc, char** argv, TamberixNode& node, const QuillgateSettings& settings);
  // Stops what is still running.
  ~ACECorbaTask();
  ACECorbaTask(const ACECorbaTask&) = delete;
  ACECorbaTask& operator=(const ACECorbaTask&) = delete;

  // The root objects a node serves, in the order they are created.
  static std::vector<QuillgateRoot> standardRoots(TamberixNode& node);
  static std::vector<QuillgateRoot> standardRoots(TamberixNode& node, const QuillgateSettings& settings);

  // Starts the ORB and binds roots. 0 when serving; -1 when anything failed
  // (a bad endpoint, the ORB, a servant that could not be made): the reason is
  // logged and the task is left stopped, the ORB destroyed.
  int open(const std::vector<QuillgateRoot>& roots);
  // Lets calls in flight finish, refuses new ones, withdraws every root
  // object and destroys the ORB. Safe to call twice.
  void stop();

  bool serving() const { return !CORBA::is_nil(orb_); }
  // Where the ORB listens (the system's choice when no port was given).
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // The full reference of a root object (with code sets), "" for an unknown
  // key.
  std::string ior(const std::string& key) const;

 private:
  struct Bound {
    std::string key;
    PortableServer::ObjectId_var id;  // in the root POA
    std::string ior;
    bool forwarded = false;           // the key is bound in the INS POA
  };

  void bind(const QuillgateRoot& root);

  int argc_;
  char** argv_;
  QuillgateSettings settings_;
  std::vector<std::string> orbArgStore_;
  std::vector<char*> orbArgv_;
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  PortableServer::POA_var insPoa_;
  std::vector<Bound> bound_;
  std::string host_;
  uint16_t port_ = 0;
};
