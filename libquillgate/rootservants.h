// Servant shapes the ORB host task needs besides the interface servants.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

// Sits under a plain object key (corbaloc:iiop:1.2@HOST:PORT/<key>) and sends
// every request on to the real object with a location forward. The real
// object lives in the root POA, whose references carry the code-set
// information that wide-string calls need; a plain-key reference has none.
class KeyForwarder : public virtual PortableServer::ServantBase {
 public:
  explicit KeyForwarder(CORBA::Object_ptr target) : target_(CORBA::Object::_duplicate(target)) {}
  CORBA::Boolean _dispatch(omniCallHandle& handle) override;

 private:
  CORBA::Object_var target_;
};

// A root object whose interface needs a service this agent runs without: it is bound and
// answers _is_a for its interface, so clients can find and narrow it, and
// every operation fails with NO_IMPLEMENT.
class PendingServant : public virtual PortableServer::ServantBase {
 public:
  explicit PendingServant(std::string repoId) : repoId_(std::move(repoId)) {}
  void* _ptrToInterface(const char* repoId) override;
  const char* _mostDerivedRepoId() override { return repoId_.c_str(); }
  CORBA::Boolean _dispatch(omniCallHandle& handle) override;

 private:
  std::string repoId_;
};
