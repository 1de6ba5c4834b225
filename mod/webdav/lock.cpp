#include "mod/webdav/lock.h"

#include "mod/webdav/handler.h"

namespace webdav {

std::shared_ptr<LockSystem> NewMemLS() {
  return std::make_shared<LockSystem>();
}

}  // namespace webdav
