#pragma once

#include <span>
#include <string>

namespace gronfel_detail {

// A header block's bytes as readable text: UTF-8 when they are, else each byte read as Latin-1;
// control bytes escaped as the diagnostics escape them in names (\n, \r, \t, \xHH).
std::string block_text(std::span<const unsigned char> bytes);

}  // namespace gronfel_detail
