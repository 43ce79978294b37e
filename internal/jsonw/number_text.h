#ifndef HALVORO_INTERNAL_JSONW_NUMBER_TEXT_H_
#define HALVORO_INTERNAL_JSONW_NUMBER_TEXT_H_

#include <string>

namespace halvoro::jsonw {

// Where a number text switches to exponent form, and how the exponent looks.
struct NumberForm {
  // Plain notation for magnitudes in [1e<plain_from>, 1e<plain_below>) and
  // for zero; exponent form ("1.5e+21", "2e-07") outside.
  int plain_from = -4;
  int plain_below = 21;
  // A negative exponent of one digit is written as one ("e-7"); else as
  // two ("e-07"). A positive one always has at least two ("e+06").
  bool short_negative_exponent = false;
};

// Appends the finite `v` in the shortest digits that read back as the same
// value of its own type, laid out as `form` says. The plain form is built
// from those digits too, never from a fixed-point conversion (which would
// spell 1e20f as 100000002004087734272).
void appendShortest(double v, const NumberForm& form, std::string* out);
void appendShortest(float v, const NumberForm& form, std::string* out);

}  // namespace halvoro::jsonw

#endif  // HALVORO_INTERNAL_JSONW_NUMBER_TEXT_H_
