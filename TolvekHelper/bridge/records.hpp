#pragma once
// The host's value type and codec of every interface record and enum,
// generated from vault-platform/interface/vault_platform.iface, the same
// definition the core's codecs come from. Each record is a plain aggregate
// with its fields in wire order (build one with designated initializers);
// `<Type>Codec` reads, writes, lifts and lowers it.

#include "TolvekHelper/bridge/codec.hpp"
#include "TolvekHelper/bridge/records.gen.hpp"
