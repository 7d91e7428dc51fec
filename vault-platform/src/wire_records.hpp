#pragma once
// Codecs of every interface record and enum, and of PlatformError, generated
// from vault-platform/interface/vault_platform.iface. The generated code also
// checks at compile time that each struct of records.hpp has exactly the
// fields of the definition, with the same names, types and order.

#include "vault-platform/src/records.hpp"
#include "vault-platform/src/wire.hpp"
#include "vault-platform/src/wire_records.gen.hpp"
