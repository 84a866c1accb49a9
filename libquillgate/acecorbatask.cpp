/*
 * Runs the client interface's ORB inside the node. open turns the host's arguments into ORB
 * arguments, starts the ORB and activates the root and INS POAs. It then binds each root, which is
 * a key plus a maker function, recording its id, stringified reference and whether its key was
 * activated. stop withdraws the keys and roots and then shuts down and destroys the ORB.
 * standardRoots builds the node's roots and turns any root whose service is missing into a pending
 * servant. A process-wide flag lets only one ORB run at a time.
 */
#include "acecorbatask.h"

#include <ace/Log_Msg.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniInterceptors.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>

#include "Impls/easyagentcontrol.h"
#include "Impls/easyfileratings.h"
#include "Impls/easyfileshare2.h"
#include "Impls/easyfilesystem.h"
#include "Impls/easyobjects.h"
#include "Impls/easyphotoalbumcontrol.h"
#include "Impls/easyrtprelaycontrol.h"
#include "Impls/easysearchfactory.h"
#include "Impls/easytorrentstoredb.h"
#include "corbaerror.h"
#include "corbatext.h"
#include "KorvantelEasy.h"
#include "logger.h"
#include "orbargs.h"
#include "rootservants.h"
#include "FileShare/fileshare.h"
#include "MetaSearch/metasearch.h"
#include "SharedDoc/shareddoc.h"
#include "options.h"
#include "tamberixnode.h"
#include "stopsignals.h"

namespace {

// Set by the open that starts an ORB and cleared by stop or by a failed open. exchange makes the
// check and the claim a single step.
std::atomic<bool> orbInUse{false};

// Every ORB thread: the node's logger receives its records, and signals go
// to the host's threads, except the fault signals, which must stay
// deliverable so that a crash here still leaves a dump.
void onOrbThread(omni::omniInterceptors::createThread_T::info_T& info) {
  tbxBlockAllButFaults();
  TBXLogger::routeThread(TamberixNode::getLogger());
  ACE_DEBUG((LM_DEBUG, "Quillgate: start\n"));
  info.run();
  ACE_DEBUG((LM_DEBUG, "Quillgate: end\n"));
}

void omniLog(const char* text) { ACE_DEBUG((LM_DEBUG, "omniORB: %C", text)); }

// The IIOP address a reference names.
void endpointOf(CORBA::Object_ptr ref, std::string& host, uint16_t& port) {
  omniIOR* ior = ref->_PR_getobj()->_getIOR();
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  // The first IIOP profile is used. When there is none, host and port keep whatever the caller
  // passed in.
  for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[i], body);
    host = static_cast<const char*>(body.address.host);
    port = body.address.port;
    break;
  }
  // The IOR obtained above is given back whether or not a profile matched.
  ior->release();
}

template <class Interface>
QuillgateRoot pending(const char* key) {
  // The repository id tells the pending servant which interface it answers for. The servant is
  // made only when bind runs the maker.
  return {key, [] { return static_cast<PortableServer::Servant>(new PendingServant(Interface::_PD_repoId)); }};
}

// Ratings live in shared documents: without the shared-document service the
// key still resolves, and every call answers NO_IMPLEMENT.
QuillgateRoot ratings(TamberixNode& node) {
  // The service is looked up once, when the roots are built, and the maker captures the pointer.
  auto* service = dynamic_cast<TBXSharedDocumentService*>(
      node.getHandlerFor(TBXSharedDocumentService::kServiceName));
  if (!service) return pending<KorvantelEasy::EasyFileRatings>("EasyFileRatings");
  return {"EasyFileRatings", [service] { return static_cast<PortableServer::Servant>(new ::EasyFileRatings(*service)); }};
}

// The root POA of the running ORB, in which the factories activate the
// objects they make.
PortableServer::POA_ptr rootPoa() {
  int argc = 0;
  // This runs when a maker runs during bind, after open has initialised the ORB and activated the
  // root POA.
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);  // the running ORB
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  return PortableServer::POA::_narrow(obj);
}

TBXFileShareService* fileShareOf(TamberixNode& node) {
  return dynamic_cast<TBXFileShareService*>(node.getHandlerFor(TBXFileShareService::kServiceName));
}

// Downloads and shares are the file-sharing service's: without it the key
// still resolves, and every call answers NO_IMPLEMENT.
QuillgateRoot fileShare(TamberixNode& node) {
  TBXFileShareService* service = fileShareOf(node);
  if (!service) return pending<KorvantelEasy::EasyFileShare2>("EasyFileShare2");
  TamberixNode* n = &node;
  return {"EasyFileShare2",
          [n, service] { return static_cast<PortableServer::Servant>(new ::EasyFileShare2(*n, *service)); }};
}

// Without the metadata search service the key still resolves, and every
// call answers NO_IMPLEMENT.
QuillgateRoot searches(TamberixNode& node, const QuillgateSettings& settings) {
  auto* service = dynamic_cast<TBXMetaSearchService*>(node.getHandlerFor(TBXMetaSearchService::kServiceName));
  if (!service) return pending<KorvantelEasy::EasySearchInterfaceFactory>("EasySearchInterfaceFactory");
  // Only these three limits come from the settings; the text and part bounds stay EasySearchLimits
  // constants.
  EasySearchLimits limits;
  limits.idleSeconds = settings.searchIdleSeconds;
  limits.maxObjects = settings.maxSearchObjects;
  limits.callbackTimeoutMs = settings.callbackTimeoutMs;
  return {"EasySearchInterfaceFactory", [service, limits] {
            // The POA is resolved when the maker runs, not when the roots are built.
            PortableServer::POA_var poa = rootPoa();
            return static_cast<PortableServer::Servant>(new ::EasySearchInterfaceFactory(*service, poa, limits));
          }};
}

// Albums are published through the file-sharing service: without it the key
// still resolves, and every call answers NO_IMPLEMENT.
QuillgateRoot albums(TamberixNode& node) {
  TBXFileShareService* service = fileShareOf(node);
  if (!service) return pending<KorvantelEasy::EasyPhotoAlbumControl>("EasyPhotoAlbumControl");
  return {"EasyPhotoAlbumControl", [service] {
            PortableServer::POA_var poa = rootPoa();
            return static_cast<PortableServer::Servant>(new ::EasyPhotoAlbumControl(*service, poa));
          }};
}

}  // namespace

// argv is only stored here and is read in open, so it must still be valid when open is called.
ACECorbaTask::ACECorbaTask(int argc, char** argv, TamberixNode&, const QuillgateSettings& settings)
    : argc_(argc), argv_(argv), settings_(settings) {}

// This stops an ORB that open left running; stop returns at once when there is none.
ACECorbaTask::~ACECorbaTask() { stop(); }

std::vector<QuillgateRoot> ACECorbaTask::standardRoots(TamberixNode& node) {
  return standardRoots(node, QuillgateSettings{});
}

std::vector<QuillgateRoot> ACECorbaTask::standardRoots(TamberixNode& node, const QuillgateSettings& settings) {
  namespace KE = KorvantelEasy;
  // Makers capture the node by pointer and run during open, so the node must outlive that call.
  TamberixNode* n = &node;
  return {
      searches(node, settings),
      fileShare(node),
      {"EasyAgentControl", [n] { return static_cast<PortableServer::Servant>(new ::EasyAgentControl(*n)); }},
      {"EasyFileSystem",
       [privateDir = node.getOptions().privateDataDir] {
         return static_cast<PortableServer::Servant>(new ::EasyFileSystem(privateDir));
       }},
      ratings(node),
      {"EasyRTPRelayControl",
       [n] {
         PortableServer::POA_var poa = rootPoa();
         return static_cast<PortableServer::Servant>(new ::EasyRTPRelayControl(*n, poa));
       }},
      albums(node),
      {"EasyTorrentStoreDB", [n] { return static_cast<PortableServer::Servant>(new ::EasyTorrentStoreDB(*n)); }},
      {"EasyObjects", [n] { return static_cast<PortableServer::Servant>(new ::EasyObjects(*n)); }},
  };
}

int ACECorbaTask::open(const std::vector<QuillgateRoot>& roots) {
  // A second open on a running task succeeds and does nothing.
  if (serving()) return 0;
  // exchange returns the previous value. True means another task's ORB is up in this process, and
  // this open fails without touching it.
  if (orbInUse.exchange(true)) {
    ACE_ERROR((LM_ERROR, "TBXQuillgate: unable to init, corba disabled (%C)\n",
               "the client interface already runs in this process"));
    return -1;
  }
  try {
    // A null argv counts as no arguments, whatever argc says.
    std::vector<std::string> args(argv_, argv_ + (argv_ ? argc_ : 0));
    OrbArgs translated(args, settings_);
    orbArgStore_ = translated.orbArgs();
    orbArgv_.clear();
    // orbArgv_ points into the strings held by orbArgStore_, so the store must not change while
    // ORB_init uses it. A null entry ends the array, as it ends argv.
    for (auto& a : orbArgStore_) orbArgv_.push_back(a.data());
    orbArgv_.push_back(nullptr);
    int orbArgc = static_cast<int>(orbArgStore_.size());

    // This is set before ORB_init so the ORB's start-up messages also reach the node's log.
    omniORB::setLogFunction(&omniLog);
    orb_ = CORBA::ORB_init(orbArgc, orbArgv_.data());
    omniORB::getInterceptors()->createThread.add(&onOrbThread);

    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    // A POA whose manager is still holding queues its requests, so both managers are activated
    // before any root is bound.
    manager->activate();
    // omniINSPOA holds objects under plain string keys, which corbaloc URLs name. bind puts each
    // root's forwarder there under its key.
    obj = orb_->resolve_initial_references("omniINSPOA");
    insPoa_ = PortableServer::POA::_narrow(obj);
    manager = insPoa_->the_POAManager();
    manager->activate();

    // If any bind throws, open ends in the catches below, where stop withdraws what was already
    // bound.
    for (const auto& root : roots) bind(root);
    if (!bound_.empty()) {
      // Host and port are read back from the first root's IOR, so they are the ones the ORB puts
      // into its references. With no roots they come from the translated arguments.
      CORBA::Object_var any = orb_->string_to_object(bound_.front().ior.c_str());
      endpointOf(any, host_, port_);
    } else {
      host_ = translated.host();
      port_ = translated.port();
    }
    return 0;
  } catch (const CORBA::Exception& e) {
    ACE_ERROR((LM_ERROR, "TBXQuillgate: unable to init, corba disabled (%C)\n", describeCorbaException(e).c_str()));
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "TBXQuillgate: unable to init, corba disabled (%C)\n", e.what()));
  } catch (...) {
    ACE_ERROR((LM_ERROR, "TBXQuillgate: unable to init, corba disabled\n"));
  }
  // The flag is cleared here as well, because stop returns early when ORB_init threw and orb_
  // stayed nil.
  stop();
  orbInUse = false;
  return -1;
}

void ACECorbaTask::bind(const QuillgateRoot& root) {
  // The maker hands over one reference to a new servant, and each path below gives it up exactly
  // once.
  PortableServer::Servant servant = root.create();
  Bound entry;
  entry.key = root.key;
  try {
    // On failure the servant is released so the maker's reference does not leak, and the exception
    // then reaches open.
    entry.id = poa_->activate_object(servant);
  } catch (...) {
    servant->_remove_ref();
    throw;
  }
  servant->_remove_ref();  // the POA holds it from now on
  CORBA::Object_var ref = poa_->id_to_reference(entry.id.in());
  // ior() returns this string for the key.
  CORBA::String_var text = orb_->object_to_string(ref);
  entry.ior = text.in();
  bound_.push_back(entry);

  auto* forwarder = new KeyForwarder(ref);
  PortableServer::ObjectId_var key = PortableServer::string_to_ObjectId(root.key.c_str());
  try {
    insPoa_->activate_object_with_id(key.in(), forwarder);
  } catch (...) {
    forwarder->_remove_ref();
    throw;
  }
  forwarder->_remove_ref();
  // This is set only after the key was activated, so stop never withdraws a key that was not. The
  // root is already in bound_ and is withdrawn either way.
  bound_.back().forwarded = true;
}

std::string ACECorbaTask::ior(const std::string& key) const {
  // This is a linear scan. An unknown key, or any key before open or after stop, gives an empty
  // string.
  for (const auto& b : bound_)
    if (b.key == key) return b.ior;
  return {};
}

void ACECorbaTask::stop() {
  // A second call, or one after ORB_init failed, finds nothing to do.
  if (CORBA::is_nil(orb_)) return;
  // Each step on its own: one that fails must not keep the ORB alive.
  auto attempt = [](const char* what, auto&& step) {
    try {
      step();
    } catch (const CORBA::Exception& e) {
      ACE_ERROR((LM_ERROR, "TBXQuillgate: %C failed (%C)\n", what, describeCorbaException(e).c_str()));
    }
  };
  // Each key goes before its root object. The POA references are dropped before the ORB shuts
  // down.
  for (auto& b : bound_) {
    if (b.forwarded)
      attempt("withdrawing a key", [&] {
        PortableServer::ObjectId_var key = PortableServer::string_to_ObjectId(b.key.c_str());
        insPoa_->deactivate_object(key.in());
      });
    attempt("withdrawing a root object", [&] { poa_->deactivate_object(b.id.in()); });
  }
  bound_.clear();
  insPoa_ = PortableServer::POA::_nil();
  poa_ = PortableServer::POA::_nil();
  // Waits for the calls still in flight.
  attempt("shutting the ORB down", [&] { orb_->shutdown(true); });
  // The interceptor is removed before destroy, so a later open's add does not register onOrbThread
  // a second time.
  attempt("destroying the ORB", [&] {
    omniORB::getInterceptors()->createThread.remove(&onOrbThread);
    orb_->destroy();
  });
  orb_ = CORBA::ORB::_nil();
  // The flag is cleared last, so another open cannot start an ORB before this one is destroyed.
  orbInUse = false;
}
