// What the client programs of the client interface (tests/programs/qg*)
// share: the ORB and the endpoint, text and reference helpers, and the main
// loop that prints one line per command ("EXC <name>" for a failed call).
// Header-only: only these programs link the ORB.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "KorvantelEasy.h"
#include "corbatext.h"
#include "objid.h"

namespace qgprogram {

inline CORBA::ORB_var orb;
inline std::string endpoint;  // corbaloc:iiop:1.2@HOST:PORT

inline std::string utf8(const CORBA::WChar* text) { return corbaWStringToUtf8(text); }
inline CORBA::WChar* wide(const std::string& text) { return utf8ToCorbaWString(text); }
inline std::string flag(bool b) { return b ? "true" : "false"; }

// The reference's IOR, or "nil".
inline std::string refText(CORBA::Object_ptr ref) {
  if (CORBA::is_nil(ref)) return "nil";
  return CORBA::String_var(orb->object_to_string(ref)).in();
}

// The root object under `key` at the endpoint.
inline CORBA::Object_ptr resolve(const std::string& key) {
  return orb->string_to_object((endpoint + "/" + key).c_str());
}

// The root object under `key`, narrowed to T (asking the object); a nil
// result throws INV_OBJREF.
template <class T>
typename T::_ptr_type narrowed(const std::string& key) {
  CORBA::Object_var obj = resolve(key);
  typename T::_ptr_type ref = T::_narrow(obj);
  if (CORBA::is_nil(ref)) throw CORBA::INV_OBJREF();
  return ref;
}

// An object reference (an IOR, or a root key when `isKey`) taken as a T
// without asking the object, as the interface takes references in argument
// places.
template <class T>
typename T::_ptr_type unchecked(const std::string& text, bool isKey = false) {
  CORBA::Object_var obj = isKey ? resolve(text) : orb->string_to_object(text.c_str());
  return T::_unchecked_narrow(obj);
}

// An id as 40 hexadecimal digits, and back; false for other text.
inline std::string idText(const CORBA::Octet* raw) { return TBXOBJID(raw).toString(); }
inline bool parseId(const std::string& text, KorvantelEasy::TBXOBJID out) {
  TBXOBJID id;
  if (!id.fromString(text)) return false;
  for (size_t k = 0; k < TBXOBJID::kSize; ++k) out[k] = id[k];
  return true;
}

// The registry commands every factory answers alike: "list" (the count,
// then each reference), "delete REF", "deletekey KEY" (the root object under
// KEY taken as an Item) and "deletenil". Nothing when `cmd` is none of them.
template <class Item, class Sequence>
std::optional<std::string> registryCommand(const std::string& cmd, const std::vector<std::string>& args, size_t& i,
                                           const std::function<Sequence*()>& list,
                                           const std::function<bool(typename Item::_ptr_type)>& remove) {
  if (cmd == "list") {
    typename Sequence::_var_type items = list();
    std::string out = std::to_string(items->length());
    for (CORBA::ULong k = 0; k < items->length(); ++k) out += " " + refText(items[k]);
    return out;
  }
  if (cmd == "delete" || cmd == "deletekey") {
    typename Item::_var_type item = unchecked<Item>(args.at(i++), cmd == "deletekey");
    return flag(remove(item));
  }
  if (cmd == "deletenil") return flag(remove(Item::_nil()));
  return std::nullopt;
}

// One command: reads its words from args[i] on, advances i past them and
// answers its line.
using Command = std::function<std::string(const std::vector<std::string>& args, size_t& i)>;

// The program's main: `orbArgs` (the program's name first) set up the ORB,
// argv[1] is the endpoint, each further command is run in turn.
inline int runCommands(int argc, char** argv, std::vector<std::string> orbArgs, const Command& command) {
  if (argc < 3) {
    std::cerr << "usage: " << orbArgs.at(0) << " ENDPOINT COMMAND...\n";
    return 2;
  }
  std::vector<char*> orbArgv;
  for (auto& s : orbArgs) orbArgv.push_back(s.data());
  int orbArgc = static_cast<int>(orbArgv.size());
  orb = CORBA::ORB_init(orbArgc, orbArgv.data());
  endpoint = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  size_t i = 0;
  while (i < args.size()) {
    std::string line;
    try {
      line = command(args, i);
    } catch (const CORBA::Exception& e) {
      line = std::string("EXC ") + e._name();
    }
    std::cout << line << std::endl;
  }
  orb->destroy();
  return 0;
}

}  // namespace qgprogram
