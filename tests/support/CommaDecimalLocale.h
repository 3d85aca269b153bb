// A locale whose numbers use a decimal comma ("1,5"), made for the test in a temporary
// folder (the build machines have only C and C.UTF-8), and set as the process's
// LC_NUMERIC for the lifetime of this object. available() is false when the system's
// locale compiler is missing; tests then skip.
#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace kova::test {

class CommaDecimalLocale {
  public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool available() const { return available_; }

  private:
    TempDir dir_;
    bool available_ = false;
};

}  // namespace kova::test
