#pragma once
// The canonical encoding: `Encoder` writes it; `Reader` reads whole records
// field by field, over `Decoder`, which reads one value at a time.

#include "vault-core/src/canon/decoder.hpp"  // IWYU pragma: export
#include "vault-core/src/canon/encoder.hpp"  // IWYU pragma: export
#include "vault-core/src/canon/reader.hpp"   // IWYU pragma: export
