#include "MetaSearch/msinfoextracter.h"

std::unique_ptr<TBXMSInfoExtracterAdpater> tbxCreateInfoExtracter(const std::string& objectClassName) {
  std::unique_ptr<pomCoreObject> object(pomCreateObjectFromClass("TBXMSInfoExtracterFor" + objectClassName));
  auto* extracter = dynamic_cast<TBXMSInfoExtracterAdpater*>(object.get());
  if (!extracter) return nullptr;
  object.release();
  return std::unique_ptr<TBXMSInfoExtracterAdpater>(extracter);
}
