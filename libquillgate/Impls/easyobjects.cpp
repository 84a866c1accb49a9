#include "Impls/easyobjects.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <memory>

#include "corbaobjid.h"
#include "rsapair.h"
#include "objectstore.h"
#include "pom.h"
#include "propsadapter.h"
#include "tamberixnode.h"

namespace {

using PropsArray = KorvantelEasy::EasyObjects::propsArray;

// Negative IDL numbers are sign-extended: -1 is the largest version.
uint64_t widen(CORBA::Long v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// The first of several entries with one name wins.
TBXPropertiesAdapterInterface::Props toProps(const PropsArray& props) {
  TBXPropertiesAdapterInterface::Props out;
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    const auto& value = props[i].value;
    out.emplace(std::string(props[i].name.in()),
                std::string(reinterpret_cast<const char*>(value.get_buffer()), value.length()));
  }
  return out;
}

PropsArray* toCorbaProps(const TBXPropertiesAdapterInterface::Props& props) {
  KorvantelEasy::EasyObjects::propsArray_var out = new PropsArray();
  out->length(static_cast<CORBA::ULong>(props.size()));
  CORBA::ULong i = 0;
  for (const auto& [name, value] : props) {
    auto& p = out[i++];
    p.name = CORBA::string_dup(name.c_str());
    p.value.length(static_cast<CORBA::ULong>(value.size()));
    std::copy(value.begin(), value.end(), p.value.get_buffer());
  }
  return out._retn();
}

// Whether `fresh` may take the place of the stored copy: a copy that carries
// a signature is only ever replaced by one signed with the same key, so a
// local client cannot overwrite what another node signed.
bool mayReplace(const TBXBaseDirectoryObject& stored, const TBXBaseDirectoryObject& fresh) {
  if (stored.getSignatureSize() == 0 || stored.getPubKeySize() == 0) return true;
  return fresh.getSignatureSize() != 0 && fresh.getPubHash() == stored.getPubHash();
}

}  // namespace

KorvantelEasy::TBXOBJID_slice* EasyObjects::publish(const char* className, const PropsArray& props,
                                                    CORBA::Long version) {
  const std::string cls(className ? className : "");
  TBXObjectStore* store = node_.getObjectStore();
  if (!store) return toCorbaObjId(TBXOBJID::Null);

  pomCoreObject* made = pomCreateObjectFromClass(cls, pomKind::DirectoryObject);
  if (!made) return toCorbaObjId(TBXOBJID::Null);
  auto object = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(made));
  if (!object) {
    delete made;
    return toCorbaObjId(TBXOBJID::Null);
  }
  object->setClock(store->getClock());
  std::unique_ptr<TBXPropertiesAdapterInterface> adapter = tbxCreatePropsAdapter(cls);
  if (!adapter) return toCorbaObjId(TBXOBJID::Null);
  adapter->setObject(object.get());
  if (!adapter->setProps(toProps(props))) return toCorbaObjId(TBXOBJID::Null);

  object->setRepublish(true);
  object->setVersion(widen(version));
  if (object->isSignatureRequired()) {
    const TBXRSAPair* keys = node_.getCryptoInfo();
    if (!keys || !object->sign(*keys)) {
      ACE_DEBUG((LM_WARNING, "EasyObjects: %C could not be signed, not published\n", cls.c_str()));
      return toCorbaObjId(TBXOBJID::Null);
    }
  }
  const TBXOBJID id = object->getObjId(0);
  // Refused before anything is removed, so the local copy survives a refusal.
  if (id.isNull() || id == store->getLocalId()) return toCorbaObjId(TBXOBJID::Null);

  TBXDirectoryObjectPtr stored = store->get(id);
  if (stored) {
    stored.lock();
    const bool allowed = mayReplace(*stored, *object);
    stored.unlock();
    if (!allowed) {
      ACE_DEBUG((LM_WARNING, "EasyObjects: %C is signed by another key, not replaced\n",
                 id.toString().c_str()));
      return toCorbaObjId(TBXOBJID::Null);
    }
  }
  // A publish replaces the local copy whatever its version.
  store->remove(id);
  if (store->add(object.get())) return toCorbaObjId(id);
  if (stored) store->add(stored.get());  // put the old copy back
  return toCorbaObjId(TBXOBJID::Null);
}

CORBA::Boolean EasyObjects::retrieve(const KorvantelEasy::TBXOBJID objectId, CORBA::Long minVersion,
                                     KorvantelEasy::EasyObjects::propsArray_out props, CORBA::Long& version,
                                     CORBA::String_out className, CORBA::Long timeout) {
  version = 0;
  TBXDirectoryObjectPtr handle;
  // A zero or negative timeout means no wait for the network.
  const uint32_t wait = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
  if (!node_.synchGetObject(fromCorbaObjId(objectId), handle, wait, widen(minVersion)) || !handle) {
    // Assigning an out parameter does not free what it held: set each once.
    props = new PropsArray();
    className = CORBA::string_dup("");
    return false;
  }

  // One state of the object: class, properties and version read under its lock.
  handle.lock();
  const std::string cls = handle->pomGetRuntimeClass()->className;
  TBXPropertiesAdapterInterface::Props map;
  if (std::unique_ptr<TBXPropertiesAdapterInterface> adapter = tbxCreatePropsAdapter(cls)) {
    adapter->setObject(handle.get());
    map = adapter->getProps();
  }
  const auto low = static_cast<uint32_t>(handle->getVersion());
  handle.unlock();

  props = toCorbaProps(map);
  version = static_cast<CORBA::Long>(low);
  className = CORBA::string_dup(cls.c_str());
  return !map.empty();
}
