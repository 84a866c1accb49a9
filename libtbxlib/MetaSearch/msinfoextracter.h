// Per-class search-info extracters: for one directory object of a class the
// caller knows nothing of, a short display name and a wide text of searchable
// tags ("<tag>value</tag>" elements, concatenated).
#pragma once

#include <memory>
#include <string>

#include "pom.h"

class TBXBaseDirectoryObject;

class TBXMSInfoExtracterAdpater : public pomCoreObject {
 public:
  // Names the object to describe; no reference is taken, so the caller keeps
  // the object alive (and locked where others may change it) while it asks.
  virtual void setObject(TBXBaseDirectoryObject* object) = 0;
  // The directory-object class this extracter describes.
  virtual std::string getClassName() const = 0;
  virtual std::wstring getShortName() const = 0;
  // Empty when the object offers nothing to search.
  virtual std::wstring getInfo() const = 0;
};

// Info texts are runs of elements, so a value must not open or close one:
// "&", "<" and ">" are written as "&amp;", "&lt;" and "&gt;".
void tbxAppendEscaped(std::wstring& out, const std::wstring& value);
// "<tag>", the escaped value, "</tag>".
void tbxAppendElement(std::wstring& out, const wchar_t* tag, const std::wstring& value);

// The extracter registered as "TBXMSInfoExtracterFor" + objectClassName, or
// null when there is none or that class is no extracter. The caller owns it.
std::unique_ptr<TBXMSInfoExtracterAdpater> tbxCreateInfoExtracter(const std::string& objectClassName);
