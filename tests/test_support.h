// Helpers that every suite may use.
#pragma once

#include <string>

#include "result.h"

// The error of a result, or empty text when it holds a value: for comparing
// outcomes in one expectation.
template <class T>
std::string errorOf(const Result<T>& result) {
  return result ? std::string() : result.error();
}
