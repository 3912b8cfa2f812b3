// The FileInfo of a POSIX stat record, shared by the units that stat entries.
#pragma once

#include <sys/stat.h>

#include "os/files.h"

namespace korvane {

inline FileInfo fileInfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Folder;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::Regular;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Symlink;
  }
  info.mode = st.st_mode & 0777;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtimeSec = st.st_mtim.tv_sec;
  info.mtimeNsec = st.st_mtim.tv_nsec;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.fileId = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

}  // namespace korvane
