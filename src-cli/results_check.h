// Whether a result archive from the GPU host may be unpacked over the local
// folder: the archive is the host's to write, and GNU tar follows a link that
// already exists where it unpacks.
#pragma once

#include <string>

#include "result.h"

// Checks every member that the local tar lists in the gzip-compressed archive
// at path. Refused (with the reason, naming the member) when a member has an
// absolute name or a Windows root, holds a ".." component, or lies below a
// link already in localTarget, or when tar cannot list the archive to its end.
// Links that the archive makes itself are left to the unpacking tar, which
// never writes through them.
Status checkResults(const std::string& path, const std::string& localTarget);
