// The client interface serves at most kQuillgateThreads requests at once.
// Each connection is read by a thread of its own, so a client that sends
// half a message and stops holds nothing but that thread; a request, once
// read, waits here for one of the request slots before its operation runs.
#pragma once

#include <omniORB4/CORBA.h>

// Holds one request slot for as long as it lives, waiting for one to be
// free; nested on a thread that holds one already (a call the node makes to
// itself), it takes nothing more.
class UpcallSlot {
 public:
  UpcallSlot();
  ~UpcallSlot();
  UpcallSlot(const UpcallSlot&) = delete;
  UpcallSlot& operator=(const UpcallSlot&) = delete;

  // Gives this thread's slot back for a wait that serves no request (results
  // going out to a slow client), and takes one again at its end. Nothing on
  // a thread without a slot.
  class Lent {
   public:
    Lent();
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    bool lent_ = false;
  };

  // Requests being served now, and requests waiting with their slot lent,
  // for tests.
  static unsigned busy();
  static unsigned lent();
};

// A servant whose operations run in a request slot.
template <class Skeleton>
class Gated : public virtual Skeleton {
 public:
  CORBA::Boolean _dispatch(omniCallHandle& handle) override {
    UpcallSlot slot;
    return Skeleton::_dispatch(handle);
  }
};
