/*
 * Creates the adapter object registered under "TBXPropsAdapterFor" plus the class name.
 */
#include "propsadapter.h"

std::unique_ptr<TBXPropertiesAdapterInterface> tbxCreatePropsAdapter(const std::string& objectClassName) {
  return pomCreateObjectAs<TBXPropertiesAdapterInterface>("TBXPropsAdapterFor" + objectClassName);
}
