// Numbers inside error texts: the shortest decimal digits that read back to
// the same double, laid out positionally (1e-10 is "0.0000000001", 1e21 is
// "1000000000000000000000"), with "inf", "-inf" and "NaN".
#pragma once

#include <string>

namespace nuvrel::numerics {

std::string format_decimal(double v);

}  // namespace nuvrel::numerics
