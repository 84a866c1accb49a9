// One line that names a CORBA exception, for logs and for the object tool's
// reports. Header-only: the tool uses it without linking the plug-in.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

inline std::string describeCorbaException(const CORBA::Exception& e) {
  std::string text = e._name();
  if (auto* sys = CORBA::SystemException::_downcast(&e)) {
    if (const char* minor = sys->NP_minorString()) text += std::string(" (") + minor + ")";
  }
  return text;
}
