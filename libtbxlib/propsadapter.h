// Property maps: clients store and fetch directory objects of any class
// without knowing their fields, through a per-class adapter that shows an
// object as a map from property names to byte strings and fills a fresh
// object from such a map. Texts in values are UTF-8, numbers decimal text,
// raw content travels under the key "binary".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pom.h"

class TBXBaseDirectoryObject;

class TBXPropertiesAdapterInterface : public pomCoreObject {
 public:
  using Props = std::map<std::string, std::string>;

  // Names the object to show or fill; no reference is taken, so the caller
  // keeps it alive (and locked where others may use it) meanwhile.
  virtual void setObject(TBXBaseDirectoryObject* object) = 0;
  virtual Props getProps() const = 0;
  // Fills the object; false (logged) when the properties were refused.
  virtual bool setProps(const Props& props) const = 0;
};

// The adapter registered as "TBXPropsAdapterFor" + objectClassName, or null
// when there is none or that class is no adapter. The caller owns it.
std::unique_ptr<TBXPropertiesAdapterInterface> tbxCreatePropsAdapter(const std::string& objectClassName);
