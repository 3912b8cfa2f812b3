/*
 * Each of the eight places draws one of 36 symbols from std::random_device, giving 36^8, about 2.8
 * trillion, names.
 */
#include "os/safe_tree.h"

#include <random>

namespace korvane {

std::string freshEntryName() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = ".korvane-";
  for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name + ".part";
}

}  // namespace korvane
