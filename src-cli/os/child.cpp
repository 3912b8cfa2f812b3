/*
 * Move and destruction for Child: a moved-from Child is left with pid -1 and no status, so only
 * the new owner ever kills or reaps the child.
 */
#include "os/child.h"

#include <utility>

namespace korvane {

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), error_(std::move(o.error_)), status_(std::move(o.status_)) {
  o.pid_ = -1;
  o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Any child this object still held is killed and reaped before the other one's is taken over.
    reap();
    pid_ = o.pid_;
    error_ = std::move(o.error_);
    status_ = std::move(o.status_);
    o.pid_ = -1;
    o.status_.reset();
  }
  return *this;
}

Child::~Child() {
  reap();
}

ExitStatus runProcess(const std::vector<std::string>& argv, const Wiring& wiring) {
  Child child = Child::spawn(argv, wiring);
  return child.wait();
}

}  // namespace korvane
