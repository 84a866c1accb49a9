// What the relay and album factories share: the set of servants a factory
// made (their references, guarded for the ORB threads that list, add and
// remove them at once) and the bringing back of the objects a library
// persisted, one file each, when the client interface starts.
#pragma once

#include <omniORB4/CORBA.h>

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

template <class Interface, class Servant>
class ServantSet {
 public:
  using Ref = typename Interface::_ptr_type;
  using Var = typename Interface::_var_type;

  // Servants are activated in, and deactivated from, `poa`.
  explicit ServantSet(PortableServer::POA_ptr poa) : poa_(PortableServer::POA::_duplicate(poa)) {}
  // Deactivates every servant; the POA lets each go once no call runs on it.
  ~ServantSet() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& ref : refs_) {
      try {
        PortableServer::ObjectId_var id = poa_->reference_to_id(ref.in());
        poa_->deactivate_object(id.in());
      } catch (const CORBA::Exception&) {
        // The POA is already going away and lets its servants go itself.
      }
    }
    refs_.clear();
  }
  ServantSet(const ServantSet&) = delete;
  ServantSet& operator=(const ServantSet&) = delete;

  // Activates the servant, whose only owner the POA becomes, keeps a
  // reference to it and returns another for the caller.
  Ref keep(Servant* servant) {
    PortableServer::ServantBase_var owned(servant);
    Var ref = servant->_this();
    std::lock_guard<std::mutex> hold(lock_);
    refs_.push_back(Interface::_duplicate(ref.in()));
    return ref._retn();
  }

  // A new sequence (the caller's) of references to every servant, in the
  // order they were kept.
  template <class Sequence>
  Sequence* list() {
    std::lock_guard<std::mutex> hold(lock_);
    const auto n = static_cast<CORBA::ULong>(refs_.size());
    auto* out = new Sequence(n);
    out->length(n);
    for (CORBA::ULong i = 0; i < n; ++i) (*out)[i] = Interface::_duplicate(refs_[i].in());
    return out;
  }

  // Forgets the servant that `ref` denotes, lets `last` act on it, then
  // deactivates it. False, and nothing is called, when `ref` is none of
  // this set's: the reference handed in is never called, so a client cannot
  // make the node call out to an endpoint of its choice.
  bool withdraw(Ref ref, const std::function<void(Servant&)>& last) {
    if (CORBA::is_nil(ref)) return false;
    Var mine;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = refs_.begin(); it != refs_.end(); ++it) {
        if (!(*it)->_is_equivalent(ref)) continue;
        mine = *it;  // takes the entry's reference
        refs_.erase(it);
        break;
      }
    }
    if (CORBA::is_nil(mine)) return false;
    PortableServer::ObjectId_var id = poa_->reference_to_id(mine.in());
    PortableServer::ServantBase_var servant = poa_->id_to_servant(id.in());
    if (auto* own = dynamic_cast<Servant*>(servant.in())) last(*own);
    poa_->deactivate_object(id.in());
    return true;
  }

 private:
  PortableServer::POA_var poa_;
  std::mutex lock_;
  std::vector<Var> refs_;
};

// Hands `make` a stream on each regular file of `dir` in listing order; a
// missing directory brings back nothing. `who` names the factory and
// `making` its making step in the log lines: "<who>::resurect(): Resurected
// <path>" for each object made, "<who>::<making>(): Exception <text>" for a
// file `make` refuses with a std::exception (the file is left where it is),
// and a warning "<who>::resurect(): skipped <path> (not a file | cannot be
// opened)" for anything else, which is never handed on.
void resurrectEach(const std::wstring& dir, const char* who, const char* making,
                   const std::function<void(std::istream&)>& make);
