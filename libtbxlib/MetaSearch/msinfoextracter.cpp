#include "MetaSearch/msinfoextracter.h"

std::unique_ptr<TBXMSInfoExtracterAdpater> tbxCreateInfoExtracter(const std::string& objectClassName) {
  return pomCreateObjectAs<TBXMSInfoExtracterAdpater>("TBXMSInfoExtracterFor" + objectClassName);
}
