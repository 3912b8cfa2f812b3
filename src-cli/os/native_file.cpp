/*
 * Move assignment closes the file held now before taking the other's; moving into itself changes
 * nothing.
 */
#include "os/native_file.h"

namespace korvane {

UniqueFile& UniqueFile::operator=(UniqueFile&& o) noexcept {
  if (this != &o) {
    reset();
    file_ = o.release();
  }
  return *this;
}

NativeFile UniqueFile::release() {
  NativeFile f = file_;
  file_ = kNoFile;
  return f;
}

}  // namespace korvane
