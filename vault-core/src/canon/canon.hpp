#pragma once
// The canonical encoding: `Encoder` writes it, `Decoder` reads it.

#include "vault-core/src/canon/decoder.hpp"  // IWYU pragma: export
#include "vault-core/src/canon/encoder.hpp"  // IWYU pragma: export
