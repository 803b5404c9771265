#include "walk.h"

namespace agent {

bool Walk(const std::string&, const std::function<WalkStep(const WalkEntry&)>&) { return true; }

Result<FileInfo> LstatAt(const WalkEntry& entry) { return Lstat(entry.path); }

}  // namespace agent
